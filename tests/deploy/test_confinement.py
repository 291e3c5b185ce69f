"""What a session can reach from inside its confinement, told by a probe
program that the front starts in place of the service."""

import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import urllib.request

import pytest

from front import (MENU, ROOT, Server, copied_front, free_port, reachable_folder, read_all,
                   read_until, serve_env, wait_for)

CHECKS = ["network", "write", "processes", "files", "host files", "loopback", "user namespace",
          "capabilities", "bounding set", "pid", "new processes", "user", "host name",
          "environment", "descriptors", "unbounded memory", "sockets", "kernel interfaces",
          "stop signals"]


def test_a_session_reaches_nothing_but_its_own_game(probe, tmp_path):
    server = Server(probe, tmp_path)
    try:
        with server.connect() as sock:
            sock.sendall(f"{server.port}\n".encode())
            report = read_all(sock).decode().splitlines()[2:]
    finally:
        server.stop()
    assert report == [f"{check}: confined" for check in CHECKS]
    assert server.sessions(1)[0]["confinement"] == "namespaces"
    start = server.events("start")[0]
    assert (start["confinement"], start["nested_user_namespaces"]) == \
        ("namespaces", "session-filter")


@pytest.mark.skipif(os.geteuid() != 0, reason="the test above already runs the front unprivileged")
@pytest.mark.parametrize("user", [10001, 65534, "-sys_admin", "-setfcap"])
def test_a_front_without_privilege_confines_its_sessions_as_well(probe, user):
    # The front maps the session's 65534 onto its own ids instead of 65534;
    # a front that is 65534 itself still has no right to map its groups.
    # Root without CAP_SYS_ADMIN needs a user namespace for the sessions'
    # network, which must still hold 65534: mapped onto root instead, a
    # session could fork (no process limit binds root).
    folder, serve, probe, reward = copied_front(probe)
    port = free_port()
    command = [serve, "--exe", probe, "--port", str(port)]
    if isinstance(user, str):  # root with a capability less
        os.chmod(reward, 0o644)  # its sessions run as 65534 outside
        command = ["setpriv", "--bounding-set", user, *command]
        ids = {}
    else:
        ids = {"user": user, "group": user, "extra_groups": []}
    front = subprocess.Popen(command, env=serve_env(reward), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, **ids)
    try:
        assert b'"event":"start"' in front.stdout.readline(), front.stderr.read()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(f"{port}\n".encode())
            report = read_all(sock).decode().splitlines()[2:]
    finally:
        front.send_signal(signal.SIGINT)
        front.wait(timeout=10)
        folder.cleanup()
    assert report == [f"{check}: confined" for check in CHECKS]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root with a capability less")
@pytest.mark.parametrize("options", [[], ["--no-namespaces"]], ids=["namespaces", "no-namespaces"])
@pytest.mark.parametrize("without", ["-setuid", "-setgid", "-setuid,-setgid"])
def test_a_root_front_that_cannot_change_ids_refuses_to_start(exe, without, options):
    # Its sessions could only be root outside, where no process limit binds.
    reward = reachable_folder() / "reward.txt"
    reward.write_text("flag{x}\n")
    done = subprocess.run(["setpriv", "--bounding-set", without, str(ROOT / "build/rcbc-serve"),
                           "--exe", exe, "--port", str(free_port()), *options],
                          env=serve_env(reward), capture_output=True, text=True, timeout=20)
    assert (done.returncode, done.stdout) == (1, "")
    assert "CAP_SETUID and CAP_SETGID" in done.stderr and "unprivileged user" in done.stderr, done.stderr


def test_without_namespaces_the_log_says_so(exe, tmp_path):
    server = Server(exe, tmp_path, "--no-namespaces")
    try:
        with server.connect() as sock:
            sock.sendall(b"4\n")
            assert read_all(sock).endswith(b"Bye!\n")
    finally:
        server.stop()
    assert server.events("start")[0]["confinement"] == "no-namespaces"
    assert server.sessions(1)[0]["confinement"] == "no-namespaces"


@pytest.mark.parametrize("options", [[], ["--no-cgroups"], ["--no-namespaces"]],
                         ids=["default", "no-cgroups", "no-namespaces"])
def test_the_start_line_and_the_metrics_say_what_bounds_sessions(exe, tmp_path, options):
    metrics = free_port()
    server = Server(exe, tmp_path, *options, "--metrics", f"127.0.0.1:{metrics}")
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{metrics}/metrics", timeout=10) as answer:
            info = [line for line in answer.read().decode().splitlines()
                    if line.startswith("rcbc_front_info{")]
    finally:
        server.stop()
    start = server.events("start")[0]
    cgroups, limits = start["session_cgroups"], start["session_limits"]
    if options:
        assert (cgroups, limits) == (f"off ({options[0]})", "rlimits")
    elif cgroups.startswith("none: "):
        # This machine gives the front no cgroup v2 to divide (a hybrid or
        # v1 hierarchy, or a cgroup it shares): the line says how to get one.
        assert limits == "rlimits"
        assert "Delegate=yes" in cgroups and "--no-cgroups" in cgroups, cgroups
    else:
        assert limits == "rlimits,cgroup" and cgroups.startswith("/"), start
    assert len(info) == 1 and f'session_limits="{limits}"' in info[0], info


def test_the_spawner_holds_the_sessions_root_alone_and_the_host_keeps_its_own_mounts(exe, tmp_path):
    # Each session's mount namespace starts as a copy of the spawner's.
    host = pathlib.Path("/proc/self/mountinfo").read_text()
    server = Server(exe, tmp_path)
    try:
        spawner = next(pid for pid in server.front_pids if pid not in (server.pid, server.server_pid))
        mounts = [line.split() for line in pathlib.Path(f"/proc/{spawner}/mountinfo").read_text().splitlines()]
        with server.connect() as sock:
            sock.sendall(b"4\n")
            assert read_all(sock).endswith(b"Bye!\n")
    finally:
        server.stop()
    # Fields: the mount point, its options, then past "-" the file system.
    seen = [(m[4], set(m[5].split(",")), m[m.index("-") + 1]) for m in mounts]
    assert [point for point, _, _ in seen] == ["/", "/" + pathlib.Path(exe).name] and seen[0][2] == "tmpfs", seen
    assert {"ro", "nosuid", "nodev", "noexec"} <= seen[0][1] and {"ro", "nosuid", "nodev"} <= seen[1][1], seen
    assert pathlib.Path("/proc/self/mountinfo").read_text() == host


@pytest.mark.skipif(os.geteuid() != 0, reason="a root front, whose sessions run as 65534 outside")
def test_a_reward_the_sessions_may_not_read_stops_a_root_front_with_the_fix(exe):
    # Each session reads the reward as 65534 would, not as the front can.
    folder, serve, game, reward = copied_front(exe)
    try:
        reward.chmod(0o600)
        done = subprocess.run([serve, "--exe", game, "--port", str(free_port())], env=serve_env(reward),
                              capture_output=True, text=True, timeout=20)
    finally:
        folder.cleanup()
    assert done.returncode == 1 and done.stdout == "", done
    assert "REWARD_TEXT_FILE: Permission denied" in done.stderr and "chmod o+r" in done.stderr, done.stderr


def test_where_namespaces_cannot_be_made_the_front_names_both_ways_out(exe):
    # A user namespace that may hold no further ones, as in a locked-down
    # container; its root is not root outside (run as 10001 where the test is
    # root), or the front would refuse for that first.
    folder = reachable_folder()
    reward = folder / "reward.txt"
    reward.write_text("flag{x}\n")
    reward.chmod(0o644)
    serve = shutil.copy2(ROOT / "build/rcbc-serve", folder)
    shutil.copy2(ROOT / "build/rcbc-spawner", folder)
    exe = shutil.copy2(exe, folder)
    command = f"{serve} --exe {exe} --port {free_port()}"
    ids = {"user": 10001, "group": 10001, "extra_groups": []} if os.geteuid() == 0 else {}
    done = subprocess.run(["unshare", "--user", "--map-root-user", "sh", "-c",
                           f"echo 0 > /proc/sys/user/max_user_namespaces && exec {command}"],
                          env=serve_env(reward), capture_output=True, text=True, timeout=20, **ids)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.count("\n") == 1
    assert "--no-namespaces" in done.stderr and "Kubernetes" in done.stderr, done.stderr
    # Every host setting named, and the one that forbids them here with its value.
    for setting in ("user.max_user_namespaces > 0", "kernel.unprivileged_userns_clone=1",
                    "kernel.apparmor_restrict_unprivileged_userns=0", "userns rule"):
        assert setting in done.stderr, done.stderr
    assert done.stderr.endswith("; here: user.max_user_namespaces=0\n"), done.stderr


def test_a_confinement_step_that_fails_ends_the_session_with_its_reason(exe, tmp_path):
    server = Server(exe, tmp_path)
    try:
        server.reward.unlink()  # gone after start: the session cannot bind it
        with server.connect() as sock:
            assert read_all(sock) == b""
        game = server.sessions(1)[0]
    finally:
        server.stop()
    assert game["end"] == "exit 127"
    assert [e["line"] for e in server.events("stderr")] == [
        "rcbc-serve: cannot confine the session: open the reward file: No such file or directory"]


def test_sessions_share_a_network_the_process_started_never_leaves(exe, tmp_path):
    # What joins the started process's network (a health check beside the
    # container, podman's --network container:NAME) reaches the players' port;
    # sessions are in another, with nothing up.
    server = Server(exe, tmp_path)
    network = lambda pid: os.readlink(f"/proc/{pid}/ns/net")
    try:
        sockets = [server.connect() for _ in range(2)]
        for sock in sockets:
            assert read_until(sock, MENU).endswith(MENU)
        services = server.services()
        assert len(services) == 2
        assert network(server.pid) == network(os.getpid())
        assert network(server.server_pid) != network(server.pid)
        assert {network(pid) for pid in services} == {network(server.server_pid)}
        for sock in sockets:
            sock.close()
    finally:
        assert server.stop() == 0


REACH_CHECKS = ["front environment", "front memory", "front descriptors", "abstract socket",
                "host files", "renice: asked", "kill -1: asked"]


def nice(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[16])


class NoNamespacesFront:
    """A front without namespaces running the probe, as root or as |user|:
    its pid and port, and its start line."""

    def __init__(self, probe, tmp_path, user):
        self.folder = None
        if user == 0:
            self.server = Server(probe, tmp_path, "--no-namespaces")
            self.pid, self.port, self.start = self.server.pid, self.server.port, self.server.events("start")[0]
            return
        self.server = None
        self.folder, serve, probe, reward = copied_front(probe)
        self.port = free_port()
        self.proc = subprocess.Popen([serve, "--exe", probe, "--port", str(self.port), "--no-namespaces"],
                                     env=serve_env(reward), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     user=user, group=user, extra_groups=[])
        line = self.proc.stdout.readline()
        assert b'"event":"start"' in line, self.proc.stderr.read()
        self.pid, self.start = self.proc.pid, json.loads(line)

    def connect(self, source):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=(source, 0))

    def alive(self):
        return (self.server.proc if self.server else self.proc).poll() is None

    def stop(self):
        if self.server:
            self.server.stop()
        else:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(timeout=10)
            self.folder.cleanup()


@pytest.mark.skipif(os.geteuid() != 0, reason="starts fronts as root and as 10001, and a process as each")
@pytest.mark.parametrize("user", [0, 10001], ids=["root", "10001"])
def test_without_namespaces_a_session_reaches_neither_the_front_nor_another_player(probe, tmp_path, user):
    front = NoNamespacesFront(probe, tmp_path, user)
    # Beside it: a process of the uid sessions would share (the front's,
    # or 65534, every root front's sessions' once), and an abstract socket
    # made outside.
    bystander = subprocess.Popen(["sleep", "60"], user=user or 65534, group=user or 65534, extra_groups=[])
    outside = socket.socket(socket.AF_UNIX)
    outside.bind("\0rcbc-probe-outside")
    outside.listen()
    try:
        landlock = front.start["session_landlock"]
        if user and not re.match(r"abi ([6-9]|\d\d)", landlock):
            pytest.skip(f"kill(-1) from a session of the front's own uid needs Landlock ABI 6 ({landlock})")
        player = front.connect("127.0.0.2")
        assert read_until(player, b"1. Help\n").endswith(b"1. Help\n")
        player.sendall(b"echo\nbefore\n")
        assert read_until(player, b"before\n") == b"before\n"
        with front.connect("127.0.0.3") as attacker:
            read_until(attacker, b"1. Help\n")
            attacker.sendall(f"reach {front.pid}\n".encode())
            report = read_all(attacker).decode().splitlines()
        # The other player's game goes on, byte for byte, and so do the
        # front and the process beside them.
        player.sendall(b"after\n")
        player.shutdown(socket.SHUT_WR)
        assert read_all(player) == b"after\n"
        player.close()
        assert front.alive() and bystander.poll() is None
        reniced = {pid: nice(pid) for pid in (front.pid, bystander.pid)}
    finally:
        bystander.kill()
        outside.close()
        front.stop()
    if landlock.startswith("none"):  # the host's files are its uid's to read
        report = [line for line in report if not line.startswith("host files: ")]
        checks = [check for check in REACH_CHECKS if check != "host files"]
    else:
        checks = REACH_CHECKS
    assert report == [f"{check}: confined" if ":" not in check else check for check in checks] + \
        ["reached"], report
    if user:
        assert front.start["session_uids"] == f"the front's own ({user})"
    assert reniced == {front.pid: 0, bystander.pid: 0}, reniced


def uids(pid):
    return pathlib.Path(f"/proc/{pid}/status").read_text().split("Uid:\t", 1)[1].split("\n", 1)[0].split()


@pytest.mark.skipif(os.geteuid() != 0, reason="a root front, whose sessions take uids of their own")
def test_without_namespaces_each_live_session_of_a_root_front_has_a_uid_of_its_own(probe, tmp_path):
    server = Server(probe, tmp_path, "--no-namespaces", "--session-uids", "200000-200503")
    try:
        players = [server.connect(f"127.0.0.{i + 2}") for i in range(3)]
        for sock in players:
            read_until(sock, b"1. Help\n")
        first = sorted(uids(pid)[0] for pid in server.services())
        players.pop(0).close()  # its uid is free again once it has been reaped
        assert wait_for(lambda: len(server.services()) == 2, 10)
        players.append(server.connect("127.0.0.9"))
        read_until(players[-1], b"1. Help\n")
        again = sorted(uids(pid)[0] for pid in server.services())
        for sock in players:
            sock.close()
    finally:
        server.stop()
    assert first == ["200000", "200001", "200002"], first
    assert len(set(again)) == 3 and set(again) <= set(first), again
    assert server.events("start")[0]["session_uids"] == "200000-200503"


@pytest.mark.skipif(os.geteuid() != 0, reason="a root front, whose sessions take uids of their own")
@pytest.mark.parametrize("uids, says", [
    ("100-150", "--session-uids 100-150 gives 51 uids, and --max-sessions 100 with --max-teardown 400 needs 504"),
    ("60000-70000", "holds 65533 or 65534"),
])
def test_a_root_front_refuses_session_uids_it_cannot_give_each_session(exe, uids, says):
    reward = reachable_folder() / "reward.txt"
    reward.write_text("flag{x}\n")
    done = subprocess.run([str(ROOT / "build/rcbc-serve"), "--exe", exe, "--port", str(free_port()),
                           "--no-namespaces", "--session-uids", uids],
                          env=serve_env(reward), capture_output=True, text=True, timeout=20)
    assert (done.returncode, done.stdout) == (1, "") and says in done.stderr, done.stderr
