"""What the kubelet and Prometheus see while others try to starve the front's
monitoring: idle connections to the metrics port, a front out of
descriptors, and the health check's reserved address held open by anyone who
can connect from it."""

import os
import socket
import subprocess
import urllib.request

import pytest

from front import Server, assert_quiet, free_port, quiet_cpu, read_all, read_until, wait_for
from hostile import PROMPT, close_all, connect, sources

# The liveness probe's timeoutSeconds in deploy/k8s/base/deployment.yaml.
PROBE_TIMEOUT = 2
# Twice the scrapers the front serves at once: every slot taken, and more.
IDLE_SCRAPERS = 16
# Connections from reserved addresses owing work at once, as rcbc-serve --help gives it.
RESERVED_PENDING = 4


def probe(port, path="/livez"):
    """What the kubelet gets: (status, body), or the error that fails it."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=PROBE_TIMEOUT) as answer:
            return answer.status, answer.read().decode()
    except OSError as error:
        return None, repr(error)


def idle_scrapers(port, count, sent):
    """|count| connections to the metrics port that send |sent| and no more."""
    held = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.sendall(sent)
        held.append(sock)
    return held


def closed_by_front(sock):
    """Whether the front closes |sock| within a generous bound; a reset is a
    close too (the front may close before reading what was sent)."""
    sock.settimeout(30)
    try:
        return read_all(sock) == b""
    except ConnectionResetError:
        return True


@pytest.mark.parametrize("sent", [b"", b"GET /livez HTTP/1.1\r\nHost: x\r\n"], ids=["silent", "partial"])
def test_livez_answers_while_idle_scrapers_hold_every_slot(exe, tmp_path, sent):
    metrics = free_port()
    server = Server(exe, tmp_path, "--metrics", f"127.0.0.1:{metrics}")
    held = []
    try:
        # Renewed as the probes come, as an attacker would to keep the slots.
        for _ in range(3):
            held += idle_scrapers(metrics, IDLE_SCRAPERS, sent)
            assert probe(metrics) == (200, "ok\n")
            status, body = probe(metrics, "/metrics")
            assert status == 200 and "rcbc_live_sessions" in body, body
        # None of them is held for ever: each is evicted or past its
        # deadline for a request.
        assert all(closed_by_front(sock) for sock in held)
    finally:
        close_all(held)
        server.stop()


def lower_open_files(pid, soft):
    """Sets |pid|'s soft open-files limit, as its own user: a root front's
    server runs under an id of its own, which root without
    CAP_SYS_RESOURCE (as in many containers) may not change the limits of."""
    fields = dict(line.split(":\t", 1) for line in open(f"/proc/{pid}/status").read().splitlines())
    uid, gid = fields["Uid"].split()[0], fields["Gid"].split()[0]
    subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "prlimit",
                    f"--pid={pid}", f"--nofile={soft}:"], check=True)


def open_descriptors(pid):
    """(how many descriptors |pid| has open, the highest open)."""
    fds = [int(fd) for fd in os.listdir(f"/proc/{pid}/fd")]
    return len(fds), max(fds)


@pytest.mark.skipif(os.geteuid() != 0, reason="lowering another process's open-files limit needs root")
def test_a_front_out_of_descriptors_stays_quiet_and_serves_again(exe, tmp_path):
    metrics = free_port()
    server = Server(exe, tmp_path, "--metrics", f"127.0.0.1:{metrics}", "--pow-difficulty", "1500")
    idle = quiet_cpu(server)
    held, scrape = [], None
    try:
        # Room for 8 more descriptors, then players owing their work take
        # them all and more wait in the kernel's queue.
        count, highest = open_descriptors(server.server_pid)
        lower_open_files(server.server_pid, highest + 1 + 8)
        held = [connect(server.port, address) for address in sources(highest + 1 - count + 8 + 8)]
        assert wait_for(lambda: server.events("accept-paused"), 10), "the front never ran out"
        scrape = socket.create_connection(("127.0.0.1", metrics), timeout=10)
        scrape.sendall(b"GET /livez HTTP/1.0\r\n\r\n")
        assert_quiet(server, idle, "no descriptor left and a scrape queued")
        # Descriptors free up: the scrape queued all along is answered, and
        # players and probes are served again.
        close_all(held)
        held = []
        assert read_all(scrape).startswith(b"HTTP/1.0 200 OK\r\n")
        assert wait_for(lambda: probe(metrics) == (200, "ok\n"), 10)
        with connect(server.port, "127.0.250.2") as player:
            assert read_until(player, PROMPT).endswith(PROMPT)
    finally:
        close_all(held)
        if scrape:
            scrape.close()
        server.stop()


def test_reserved_addresses_hold_no_more_than_their_cap_pending(exe, tmp_path):
    # 127.0.0.1 reserved, as where the health check shares the front's
    # loopback: anything that reaches that loopback can connect from it.
    server = Server(exe, tmp_path, "--pow-difficulty", "1500", "--max-pending", "1000",
                    "--reserved-for", "127.0.0.1")
    held = []
    try:
        answers = []
        for _ in range(RESERVED_PENDING + 4):
            sock = connect(server.port, "127.0.0.1")
            answers.append(read_until(sock, PROMPT))
            held.append(sock)
        assert all(a.endswith(PROMPT) for a in answers[:RESERVED_PENDING]), answers
        assert all(a.startswith(b"Refused: too many connections are waiting to start (max-pending)")
                   for a in answers[RESERVED_PENDING:]), answers
        # Players still wait in places of their own, and a place given back
        # is the reserved addresses' again.
        with connect(server.port, "127.0.8.2") as player:
            assert read_until(player, PROMPT).endswith(PROMPT)
        held.pop(0).close()
        assert wait_for(lambda: any(s.get("end") == "hangup" for s in server.events("session")), 10)
        with connect(server.port, "127.0.0.1") as again:
            assert read_until(again, PROMPT).endswith(PROMPT)
    finally:
        close_all(held)
        server.stop()
    assert {(r["source"], r["limit"]) for r in server.events("refused")} == {("127.0.0.1", "max-pending")}
