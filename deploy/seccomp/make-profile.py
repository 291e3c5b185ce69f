#!/usr/bin/python3
"""Writes deploy/seccomp/rcbc.json, the seccomp profile under which the
front makes its sessions' namespaces in a container without
`seccomp=unconfined`: the container runtime's own default profile, as Debian
12 ships it for podman (/usr/share/containers/seccomp.json, from
golang-github-containers-common), with one change: `sethostname`, which
that profile allows only to a process holding CAP_SYS_ADMIN, is allowed to
all, as each session names its own UTS namespace `rcbc`. Everything else the
sessions' namespaces need (clone and unshare with namespace flags, mount,
umount2, setns) that profile already allows; a call it refuses stays refused.

Used with Docker as well as podman: a profile given with --security-opt
takes the place of the engine's own default.

  deploy/seccomp/make-profile.py [DEFAULT_PROFILE] > deploy/seccomp/rcbc.json
"""

import json
import sys

DEFAULT = "/usr/share/containers/seccomp.json"
ADDED = "sethostname"


def profile(default):
    for rule in default["syscalls"]:
        names = rule.get("names") or []
        if ADDED in names:
            # The pair of rules that hand it to CAP_SYS_ADMIN alone.
            names.remove(ADDED)
    default["syscalls"] = [r for r in default["syscalls"] if r.get("names") != []]
    allowed = next(r for r in default["syscalls"]
                   if r["action"] == "SCMP_ACT_ALLOW" and not r.get("args")
                   and not r.get("includes") and not r.get("excludes"))
    allowed["names"] = sorted(allowed["names"] + [ADDED])
    return default


def main():
    with open(sys.argv[1] if len(sys.argv) > 1 else DEFAULT) as f:
        default = json.load(f)
    json.dump(profile(default), sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
