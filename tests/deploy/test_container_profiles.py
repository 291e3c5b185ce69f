"""The container profiles the guide's lines and the seccomp-localhost
overlay name: deploy/seccomp/rcbc.json is the runtime's default with
sethostname allowed and nothing else changed, and deploy/apparmor/rcbc is a
profile AppArmor's parser takes. (That the front confines its sessions with
namespaces under the seccomp profile is tested with podman and Docker, in
tests/images.)"""

import json
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT = pathlib.Path("/usr/share/containers/seccomp.json")


def allowed(profile, name):
    """Whether |profile| lets a process without capabilities make |name|
    with any arguments."""
    for rule in profile["syscalls"]:
        if name in (rule.get("names") or []) and rule["action"] == "SCMP_ACT_ALLOW" \
                and not rule.get("args") and not rule.get("includes", {}).get("caps"):
            return True
    return False


@pytest.mark.skipif(not DEFAULT.exists(), reason="podman's default profile is missing: "
                    "scripts/setup.sh installs podman")
def test_the_seccomp_profile_is_the_runtimes_default_with_sethostname_allowed():
    made = subprocess.run([str(ROOT / "deploy/seccomp/make-profile.py"), str(DEFAULT)],
                          capture_output=True, text=True, timeout=30, check=True).stdout
    assert made == (ROOT / "deploy/seccomp/rcbc.json").read_text(), \
        "deploy/seccomp/rcbc.json is stale: write it again with deploy/seccomp/make-profile.py"
    default, profile = json.loads(DEFAULT.read_text()), json.loads(made)
    assert not allowed(default, "sethostname") and allowed(profile, "sethostname")
    assert profile["defaultAction"] == default["defaultAction"]

    def calls(p):
        return {(name, json.dumps({k: v for k, v in rule.items() if k != "names"}, sort_keys=True))
                for rule in p["syscalls"] for name in rule.get("names") or []}
    added, removed = calls(profile) - calls(default), calls(default) - calls(profile)
    assert {name for name, _ in added} == {"sethostname"}
    assert {name for name, _ in removed} == {"sethostname"}


@pytest.mark.skipif(shutil.which("apparmor_parser") is None,
                    reason="apparmor_parser is missing: scripts/setup.sh installs apparmor")
def test_the_apparmor_profile_parses():
    done = subprocess.run(["apparmor_parser", "--skip-kernel-load", "--skip-cache", "--debug",
                           str(ROOT / "deploy/apparmor/rcbc")], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert "rcbc" in done.stdout
