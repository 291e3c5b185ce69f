"""What each process of the front keeps once it serves, read from /proc as
an operator would: ids, capability sets, no_new_privs and the filter, of
every thread; and what a filtered process gets for a call outside its
allowlist."""

import os
import pathlib
import signal
import subprocess

import pytest

from front import MENU, Server, copied_front, free_port, read_until, serve_env

# Capability bits, as /proc shows them.
KILL, SETGID, SETUID, SETPCAP, DAC_OVERRIDE, SYS_ADMIN = 1 << 5, 1 << 6, 1 << 7, 1 << 8, 1 << 1, 1 << 21


def status(pid):
    """Every thread's Uid, Gid, CapEff, CapPrm, CapBnd, CapInh, CapAmb,
    NoNewPrivs and Seccomp, as {field: value} with the first id and the
    sets as numbers."""
    threads = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        fields = dict(line.split(":\t", 1) for line in (task / "status").read_text().splitlines()
                      if ":\t" in line)
        threads.append({
            "uid": int(fields["Uid"].split()[0]), "gid": int(fields["Gid"].split()[0]),
            **{name: int(fields[name], 16) for name in
               ("CapEff", "CapPrm", "CapBnd", "CapInh", "CapAmb")},
            "NoNewPrivs": int(fields["NoNewPrivs"]), "Seccomp": int(fields["Seccomp"]),
        })
    return threads


def ids(pid):
    """|pid|'s real, effective, saved and file-system uids and gids."""
    fields = dict(line.split(":\t", 1) for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines()
                  if ":\t" in line)
    return {name: [int(i) for i in fields[name].split()] for name in ("Uid", "Gid")}


def proc_owner(pid):
    """Who owns |pid|'s /proc files: its uid, or root where it is not dumpable."""
    return os.stat(f"/proc/{pid}/environ").st_uid


def expect(pid, uid, caps, bounding=None):
    for thread in status(pid):
        assert thread == {"uid": uid, "gid": uid, "CapEff": caps, "CapPrm": caps,
                          "CapBnd": caps if bounding is None else bounding, "CapInh": 0,
                          "CapAmb": 0, "NoNewPrivs": 1, "Seccomp": 2}, (pid, thread)


def roles(server):
    """The supervisor, the server and the spawner, by their names."""
    names = {pid: pathlib.Path(f"/proc/{pid}/comm").read_text().strip() for pid in server.front_pids}
    return {name: pid for pid, name in names.items()}


def play_one(server):
    with server.connect() as sock:
        assert read_until(sock, MENU).endswith(MENU)


@pytest.mark.skipif(os.geteuid() != 0, reason="a root front; the unprivileged one follows")
def test_a_root_front_keeps_only_what_each_process_uses(exe, tmp_path):
    server = Server(exe, tmp_path)
    try:
        play_one(server)
        found = roles(server)
        assert set(found) == {"rcbc-serve", "rcbc-server", "rcbc-spawner"}, found
        # Signals a server under another id; opens the log file again.
        expect(found["rcbc-serve"], 0, KILL | DAC_OVERRIDE)
        # Its own id is no account's; it ends sessions with no capability,
        # as the owner of their user namespaces.
        expect(found["rcbc-server"], 65533, 0)
        # Maps 65534 into each init's user namespace, which it makes as
        # 65533 (the effective uid makes a namespace's owner), reaching
        # files as root.
        expect(found["rcbc-spawner"], 0, SETUID | SETGID | SYS_ADMIN)
        assert ids(found["rcbc-spawner"]) == {"Uid": [0, 65533, 0, 0], "Gid": [0, 0, 0, 0]}
        # Non-dumpable: its /proc files are root's, not 65533's.
        assert proc_owner(found["rcbc-server"]) == 0
    finally:
        assert server.stop() == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to start the front as another user")
def test_an_unprivileged_front_keeps_no_capability(exe):
    folder, serve, game, reward = copied_front(exe)
    port = free_port()
    front = subprocess.Popen([serve, "--exe", game, "--port", str(port)], env=serve_env(reward),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, user=10001, group=10001,
                             extra_groups=[])
    try:
        assert b'"event":"start"' in front.stdout.readline(), front.stderr.read()
        children = subprocess.run(["pgrep", "-P", str(front.pid)], capture_output=True,
                                  text=True).stdout.split()
        (server,) = children
        spawner = next(p for p in subprocess.run(["pgrep", "-P", server], capture_output=True,
                                                 text=True).stdout.split()
                       if pathlib.Path(f"/proc/{p}/comm").read_text().strip() == "rcbc-spawner")
        expect(front.pid, 10001, 0, bounding=status(front.pid)[0]["CapBnd"])
        # In a user namespace of its own, where it held every capability.
        expect(server, 10001, 0)
        # An executable of its own, started by the server: a uid other than
        # 0 keeps no capability across execve, and its maps and namespaces
        # need none.
        expect(spawner, 10001, 0, bounding=status(spawner)[0]["CapBnd"])
        # Out of reach of its own uid: a non-dumpable process's /proc files
        # are root's. The spawner's inits must write theirs, and no session
        # sees it.
        assert [proc_owner(pid) for pid in (front.pid, server, spawner)] == [0, 0, 10001]
    finally:
        front.send_signal(signal.SIGINT)
        front.wait(timeout=10)
        folder.cleanup()


@pytest.mark.skipif(os.geteuid() != 0, reason="a root front")
def test_a_root_front_without_namespaces_keeps_what_starting_a_session_needs(exe, tmp_path):
    server = Server(exe, tmp_path, "--no-namespaces")
    try:
        play_one(server)
        # A session's change to 65534 and its empty bounding set, and its end.
        expect(server.pid, 0, KILL | SETUID | SETGID | SETPCAP)
    finally:
        assert server.stop() == 0



def test_the_oom_killer_passes_over_the_front_where_it_may_be_told_to(exe, tmp_path):
    may_lower = subprocess.run(["sh", "-c", "echo -500 > /proc/self/oom_score_adj"],
                               capture_output=True).returncode == 0
    own = int(pathlib.Path("/proc/self/oom_score_adj").read_text())
    server = Server(exe, tmp_path)
    try:
        play_one(server)
        for pid in server.front_pids:
            score = int(pathlib.Path(f"/proc/{pid}/oom_score_adj").read_text())
            assert score == (-500 if may_lower else own), (pid, score)
    finally:
        assert server.stop() == 0
