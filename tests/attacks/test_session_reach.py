"""A subverted service acting before any filter of its own (the confinement
probe, tests/confinement_probe.cpp): no call newer than the session's table,
no page held past its limit through pipes, no kernel budget of the host's
uid used up, and, without namespaces, no other process named."""

import ctypes
import os
import pathlib
import re
import signal
import socket
import subprocess

import pytest

from front import ROOT, Server, copied_front, free_port, read_all, read_until, serve_env

BANNER = b"1. Help\n"
MODES = pytest.mark.parametrize("options", [[], ["--no-namespaces"]], ids=["namespaces", "no-namespaces"])
# The last call the front's tables know; every number above has ENOSYS.
NEWEST_CALL = int(re.search(r"kNewestCall = (\d+);",
                            (ROOT / "serve/sandbox/filters/arch.h").read_text()).group(1))
# The service's RLIMIT_SIGPENDING (serve/sandbox/spawner/child_steps.cpp).
PENDING_SIGNALS = 16
# Pipes' default size: 16 pages.
PIPE_BYTES = 65536


def attack(server, line, until=None):
    """The probe's report for |line|, as lines; with |until|, the socket is
    left open once that has come (the probe holds what it took until its
    input ends). Gives (lines, the socket or None)."""
    sock = server.connect()
    assert read_until(sock, BANNER).endswith(BANNER)
    sock.sendall(line.encode() + b"\n")
    if until is None:
        report = read_all(sock)
        sock.close()
        return report.decode().splitlines(), None
    report = read_until(sock, until, 30)
    assert report.endswith(until), report
    return report.decode().splitlines(), sock


@MODES
def test_every_call_past_the_table_has_no_such_call_and_the_small_surfaces_are_refused(probe, tmp_path, options):
    server = Server(probe, tmp_path, *options)
    try:
        report, _ = attack(server, f"calls {NEWEST_CALL + 1} 600")
    finally:
        server.stop()
    assert report == [f"calls {NEWEST_CALL + 1}-600: confined", "small surfaces: confined"]


@MODES
def test_pipes_hold_no_page_by_reference_and_no_more_than_their_default_size(probe, tmp_path, options):
    server = Server(probe, tmp_path, *options)
    try:
        report, sock = attack(server, "pin 256", b"held\n")
        sock.close()
    finally:
        server.stop()
    fields = dict(line.split(": ", 1) for line in report[:-1])
    assert fields["vmsplice"] == "0 MiB of huge pages held (Operation not permitted)", report
    assert fields["pipe size"] == f"{PIPE_BYTES} bytes at most", report
    assert fields["splice, tee, sendfile"] == "confined", report
    # A pipe on every descriptor beside its four channels: what they hold
    # is copied pages, 16 of them each.
    written = int(fields["written into pipes"].split()[0]) << 10
    assert 0 < written <= (16 - 4) * PIPE_BYTES, report


def sig_queue(status):
    """(signals queued to the uid, its limit) from a /proc status file."""
    queued, limit = re.search(r"^SigQ:\t(\d+)/(\d+)$", status, re.M).groups()
    return int(queued), int(limit)


def queue_to_self():
    """Whether this process can still queue a real-time signal to itself."""
    libc = ctypes.CDLL(None, use_errno=True)
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGRTMIN])
    try:
        if libc.sigqueue(os.getpid(), signal.SIGRTMIN, ctypes.c_void_p(0)) != 0:
            return os.strerror(ctypes.get_errno())
        return signal.sigtimedwait([signal.SIGRTMIN], 1) is not None
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGRTMIN])


@MODES
def test_a_session_takes_no_kernel_budget_of_the_hosts_uid(probe, tmp_path, options):
    # Queued signals, and POSIX timers, are charged to the session's uid and
    # to the uid that owns its user namespace (this test's, which started
    # the front); inotify and AIO are refused, AIO contexts being host-wide.
    server = Server(probe, tmp_path, *options)
    held = []
    try:
        before = sig_queue(pathlib.Path("/proc/self/status").read_text())
        reports = []
        for _ in range(3):
            report, sock = attack(server, "budgets 1000", b"held\n")
            reports.append(dict(line.split(": ", 1) for line in report[:-1]))
            held.append(sock)
        during = sig_queue(pathlib.Path("/proc/self/status").read_text())
        sessions = [sig_queue(pathlib.Path(f"/proc/{pid}/status").read_text()) for pid in server.services()]
        assert queue_to_self() is True
    finally:
        for sock in held:
            sock.close()
        server.stop()
    # Each queues up to its limit, counted with every process of its uid
    # (sessions without namespaces under a root front share 65534), then no
    # timer either: each holds a queued signal in waiting.
    queued = [int(fields["sigqueue"].split()[0]) for fields in reports]
    assert 0 < queued[0] <= PENDING_SIGNALS and sum(queued) <= 3 * PENDING_SIGNALS, reports
    for fields in reports:
        assert fields["sigqueue"].endswith("before EAGAIN"), reports
        assert fields["timers"] == "0 made before refused", reports
        assert fields["inotify"] == "0 instances (Operation not permitted)", reports
        assert fields["io_setup"] == "Operation not permitted", reports
    assert len(sessions) == 3, sessions
    assert all(queued <= limit == PENDING_SIGNALS for queued, limit in sessions), sessions
    # Three sessions took at most their own budgets of the host uid's, each
    # having asked for 1,000: other processes of the uid on a shared machine
    # may queue some meanwhile, hence the margin, far below what the
    # sessions would take unbounded.
    assert during[0] - before[0] <= 3 * PENDING_SIGNALS + 256 and during[1] == before[1], (before, during)


class FrontAs:
    """A --no-namespaces front run as |user| (None: as this test), serving
    the probe: connect() gives a socket at the probe's menu."""

    def __init__(self, probe, user):
        self.folder, serve, game, reward = copied_front(probe)
        self.port = free_port()
        ids = {"user": user, "group": user, "extra_groups": []} if user else {}
        self.proc = subprocess.Popen([serve, "--exe", game, "--port", str(self.port), "--no-namespaces"],
                                     env=serve_env(reward), stdout=subprocess.PIPE, stderr=subprocess.PIPE, **ids)
        assert b'"event":"start"' in self.proc.stdout.readline(), self.proc.stderr.read()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        assert read_until(sock, BANNER).endswith(BANNER)
        return sock

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)
        self.folder.cleanup()


def users():
    """The users a front is run as here: this test's, and 10001 where the
    test may start it so."""
    if os.geteuid() != 0:
        return pytest.mark.parametrize("user", [None], ids=["as-started"])
    return pytest.mark.parametrize("user", [None, 10001], ids=["as-started", "as-10001"])


@users()
def test_without_namespaces_a_session_names_no_process_but_its_own(probe, user):
    # Signals (to -1 above all), renicing a user's processes, scheduling,
    # limits, pidfds: its parent, the server, is the target tried, and with
    # the front as 10001 the session shares its uid, so only the filter
    # stands between them.
    front = FrontAs(probe, user)
    try:
        with front.connect() as sock:
            sock.sendall(b"targets\n")
            report = read_all(sock).decode().splitlines()
    finally:
        front.stop()
    assert report == ["other processes named: confined", "own process named: confined"]


@users()
def test_without_namespaces_sessions_leave_the_fronts_uid_its_budget(probe, user):
    # Under an unprivileged front every session is the front's own uid:
    # what they queue is counted with the front's processes.
    front = FrontAs(probe, user)
    held = []
    try:
        status = pathlib.Path(f"/proc/{front.proc.pid}/status")
        before = sig_queue(status.read_text())
        for _ in range(3):
            sock = front.connect()
            sock.sendall(b"budgets 1000\n")
            assert read_until(sock, b"held\n", 30).endswith(b"held\n")
            held.append(sock)
        during = sig_queue(status.read_text())
        # And the front still serves: a new game's menu.
        with front.connect() as sock:
            sock.sendall(f"calls {NEWEST_CALL + 1} 600\n".encode())
            calls = read_all(sock).decode().splitlines()
    finally:
        for sock in held:
            sock.close()
        front.stop()
    assert during[0] - before[0] <= 3 * PENDING_SIGNALS + 256 and during[1] == before[1], (before, during)
    assert calls == [f"calls {NEWEST_CALL + 1}-600: confined", "small surfaces: confined"]
