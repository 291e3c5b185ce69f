"""The shipped arm64 build on the emulated arm64 machine, from the host: the
solver's forgery, the live service's filter, the front's own processes'
filters and privileges, and what a session can reach.
scripts/arm64-vm.sh boots the machine and runs these through
tests/arm64/run_checks.sh, which gives the forwarded ports in RCBC_VM_*."""

import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from remote_front import live_services

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROBE_PORT_INSIDE = 1339  # where the probe's front listens inside the machine


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set: run these through scripts/arm64-vm.sh")
    return value


def fetch(path):
    url = f"http://127.0.0.1:{setting('RCBC_VM_HTTP_PORT')}{path}"
    with urllib.request.urlopen(url, timeout=20) as answer:
        return answer.read().decode()


def read_until_closed(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def test_the_solver_forges_a_mac_and_gets_the_exact_reward():
    env = dict(os.environ, REWARD_TEXT_FILE=setting("RCBC_VM_REWARD_FILE"))
    env.pop("REWARD_TEXT", None)
    done = subprocess.run([sys.executable, str(ROOT / "solve/solve.py"), "--host", "127.0.0.1",
                           "--port", setting("RCBC_VM_GAME_PORT"), "--attempts", "30",
                           "--total-timeout", "240"],
                          env=env, capture_output=True, text=True, timeout=300)
    # The solver compares the reward line with the reward file's text.
    assert done.returncode == 0, done.stdout + done.stderr
    assert "got the reward" in done.stdout


def test_a_live_service_is_filtered_and_gains_no_privileges():
    with socket.create_connection(("127.0.0.1", int(setting("RCBC_VM_GAME_PORT"))), timeout=60) as sock:
        assert sock.recv(4096).startswith(b"=" * 20)  # the service is running
        live = live_services(f"http://127.0.0.1:{setting('RCBC_VM_HTTP_PORT')}/cgi-bin/status")
    assert live, "no live rcbc-challenge process on the machine"
    assert all(fields == {"Seccomp": "2", "NoNewPrivs": "1"} for fields in live.values()), live


def test_every_process_of_the_front_is_filtered_and_keeps_no_capability_it_does_not_use():
    # The fronts run as an unprivileged user: the supervisor and the server
    # keep none; the spawner makes namespaces and maps ids in its own. (The
    # root front's are below.)
    found = live_services(f"http://127.0.0.1:{setting('RCBC_VM_HTTP_PORT')}/cgi-bin/front-status")
    found = {pid: fields for pid, fields in found.items() if not fields["Cgroup"].startswith("/rcbc/root/")}
    names = {fields["Name"] for fields in found.values()}
    confining = setting("RCBC_VM_NAMESPACES") == "on"
    assert ({"rcbc-serve", "rcbc-server", "rcbc-spawner"} if confining else {"rcbc-serve"}) <= names, found
    assert all(fields["Seccomp"] == "2" and fields["NoNewPrivs"] == "1" for fields in found.values()), found
    assert all(fields["Uid"].split()[0] != "0" for fields in found.values()), found
    for fields in found.values():
        if fields["Name"] in ("rcbc-serve", "rcbc-server"):
            assert int(fields["CapEff"], 16) == 0, found


# Where sessions have cgroups, each init adds the remainder of the session's
# filter to the spawner's; where they have none, the spawner's is keyed and
# whole (serve/sandbox/filters/front_filters.h).
@pytest.mark.parametrize("front, port", [("probe", "RCBC_VM_PROBE_PORT"),
                                         ("probe-nocgroup", "RCBC_VM_PROBE_NOCGROUP_PORT")])
def test_the_probe_the_front_starts_in_the_service_place_reaches_only_its_game(front, port):
    with socket.create_connection(("127.0.0.1", int(setting(port))), timeout=120) as sock:
        sock.sendall(f"{PROBE_PORT_INSIDE}\n".encode())
        report = read_until_closed(sock).decode().splitlines()[2:]
    # One line a check, "name: confined" or "name: OPEN (what it got)".
    results = dict(line.split(": ", 1) for line in report)
    assert len(results) == len(report) and {"user", "write", "environment"} <= set(results), report
    time.sleep(0.5)  # the session's log line follows its end
    log = [json.loads(line) for line in fetch(f"/logs/{front}.jsonl").splitlines()]
    confinement = [e for e in log if e["event"] == "session"][-1]["confinement"]
    if setting("RCBC_VM_NAMESPACES") == "on":
        assert all(result == "confined" for result in results.values()), report
        assert confinement == "namespaces"
        return
    # Without namespaces the session runs as the front's unprivileged user
    # (the shipped image's): the service's own filter is what confines it
    # (checked above). It may write nothing, and is handed its reward file
    # and events channel alone. (Its "user" and "capabilities" lines follow
    # its own new user namespace, where it is 65534 with every capability.)
    assert confinement == "no-namespaces"
    assert results["write"] == "confined", report
    assert results["environment"] == "OPEN REWARD_TEXT_FILE=/opt/rcbc/reward RCBC_EVENTS_FD=3 ", report


def attack(port, line, until=None):
    """The probe's report for |line| (tests/confinement_probe.cpp), as
    {check: result}; with |until|, read until that line, the probe holding
    what it took until the connection ends."""
    with socket.create_connection(("127.0.0.1", int(setting(port))), timeout=120) as sock:
        sock.sendall(f"{line}\n".encode())
        data = b""
        while (chunk := sock.recv(65536)) and (until is None or until not in data + chunk):
            data += chunk
        data += chunk
    report = data.decode().splitlines()[2:]
    return dict(line.split(": ", 1) for line in report if ": " in line)


# aarch64's numbers, through both kinds of the spawner's filter: every call
# past the table, the pages pipes would hold, the host's kernel budgets.
@pytest.mark.parametrize("port", ["RCBC_VM_PROBE_PORT", "RCBC_VM_PROBE_NOCGROUP_PORT"])
def test_the_probe_reaches_no_newer_call_no_pinned_page_and_no_budget_of_the_host(port):
    if setting("RCBC_VM_NAMESPACES") != "on":
        pytest.skip("the probe's fronts run without namespaces: the service's own filter confines it")
    newest = int(re.search(r"kNewestCall = (\d+);", (ROOT / "serve/sandbox/filters/arch.h").read_text()).group(1))
    calls = attack(port, f"calls {newest + 1} 600")
    assert calls == {f"calls {newest + 1}-600": "confined", "small surfaces": "confined"}, calls
    pinned = attack(port, "pin 64", b"held\n")
    assert pinned["vmsplice"] == "0 MiB of huge pages held (Operation not permitted)", pinned
    assert (pinned["pipe size"], pinned["splice, tee, sendfile"]) == ("65536 bytes at most", "confined"), pinned
    budgets = attack(port, "budgets 1000", b"held\n")
    assert int(budgets["sigqueue"].split()[0]) <= 16 and budgets["timers"] == "0 made before refused", budgets
    assert budgets["inotify"] == "0 instances (Operation not permitted)", budgets
    assert budgets["io_setup"] == "Operation not permitted", budgets


def cgroups():
    """The machine's /cgi-bin/cgroups: (processes as (pid, name, group), the
    live services' cgroups' limits as {group: {file: value}}, every session
    cgroup made)."""
    processes, limits, groups = [], {}, set()
    for line in fetch("/cgi-bin/cgroups").splitlines():
        kind, *rest = line.split()
        if kind == "process":
            processes.append((int(rest[0]), rest[1], rest[2]))
        elif kind == "limit":
            limits.setdefault(rest[0], {})[rest[1]] = rest[2]
        elif kind == "group":
            groups.add(rest[0])
    return processes, limits, groups


def assert_start_line_names_its_cgroup(front):
    if setting("RCBC_VM_NAMESPACES") != "on":
        pytest.skip("sessions without namespaces have no cgroups of their own")
    log = [json.loads(line) for line in fetch(f"/logs/{front}.jsonl").splitlines()]
    start = next(e for e in log if e["event"] == "start")
    assert (start["session_limits"], start["session_cgroups"]) == ("rlimits,cgroup", f"/sys/fs/cgroup/rcbc/{front}")


def play_to_the_end(port):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
        sock.sendall(b"4\n")
        assert read_until_closed(sock).endswith(b"Bye!\n")


def test_each_session_has_a_cgroup_of_its_own_and_the_fronts_processes_another():
    assert_start_line_names_its_cgroup("game")

    port = int(setting("RCBC_VM_GAME_PORT"))
    with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
        assert sock.recv(4096).startswith(b"=" * 20)  # the service is running
        processes, limits, before = cgroups()
    # The front given --no-cgroups stays, sessions and all, where it started.
    processes = [process for process in processes if not process[2].startswith("/rcbc/probe-nocgroup")]
    own = ("rcbc-serve", "rcbc-server", "rcbc-spawner")
    fronts = [(name, group) for _, name, group in processes if name in own]
    assert {name for name, _ in fronts} == set(own), processes
    assert all(group.startswith("/rcbc/") and group.endswith("/front") for _, group in fronts), processes
    services = [group for _, name, group in processes if name == "rcbc-challenge"]
    assert services and all(group.split("/")[-1].startswith("session-") for group in services), processes
    # Each live session alone in its group, bounded as the front's
    # --memory-limit (64 MiB) and two processes, its init and the service.
    assert len(set(services)) == len(services), processes
    game = [group for group in services if group.startswith("/rcbc/game/")]
    assert game and all(limits[group] == {"memory.max": str(64 << 20), "memory.swap.max": "0",
                                          "pids.max": "2", "memory.oom.group": "1"}
                        for group in game), limits

    # A session's group serves the next one once it has ended: games played
    # one after another make no new group.
    for _ in range(3):
        play_to_the_end(port)
    *_, after = cgroups()
    assert len(after - before) <= 1, (before, after)


def test_a_root_front_as_a_systemd_unit_runs_it_gives_its_sessions_cgroups_too():
    assert_start_line_names_its_cgroup("root")
    with socket.create_connection(("127.0.0.1", int(setting("RCBC_VM_ROOT_PORT"))), timeout=120) as sock:
        assert sock.recv(4096).startswith(b"=" * 20)
        processes, limits, _ = cgroups()
        status = live_services(f"http://127.0.0.1:{setting('RCBC_VM_HTTP_PORT')}/cgi-bin/front-status")
    own = {pid: group for pid, name, group in processes
           if name in ("rcbc-serve", "rcbc-server", "rcbc-spawner") and group.startswith("/rcbc/root/")}
    assert len(own) == 3 and set(own.values()) == {"/rcbc/root/front"}, processes
    # Its spawner keeps root's ids with three capabilities, and its server
    # runs as 65533: every one filtered.
    assert all(status[pid]["Seccomp"] == "2" and status[pid]["NoNewPrivs"] == "1" for pid in own), status
    assert {status[pid]["Name"]: status[pid]["Uid"].split()[0] for pid in own} == \
        {"rcbc-serve": "0", "rcbc-server": "65533", "rcbc-spawner": "0"}, status
    groups = [group for _, name, group in processes
              if name == "rcbc-challenge" and group.startswith("/rcbc/root/session-")]
    assert groups and all(limits[group]["pids.max"] == "2" and limits[group]["memory.max"] == str(64 << 20)
                          for group in groups), (processes, limits)
