"""A service that floods what the front reads of it (standard error, the
events socket), as one subverted by its player could: what it gets into the
log is bounded, no other player's session line is lost to it, and others'
games go on as fast as without it."""

import socket
import statistics
import threading
import time

import pytest

from front import Server, read_all, read_until

FLOOD_BYTES = 2_000_000
BANNER = b"1. Help\n"


@pytest.mark.parametrize("options", [[], ["--no-namespaces"]], ids=["namespaces", "no-namespaces"])
def test_a_flooding_service_gets_a_few_lines_and_takes_no_one_elses(probe, tmp_path, options):
    server = Server(probe, tmp_path, *options)
    try:
        floods = [server.connect(f"127.0.{i}.9") for i in range(1, 4)]
        for sock in floods:
            assert read_until(sock, BANNER).endswith(BANNER)
            sock.sendall(f"flood {FLOOD_BYTES}\n".encode())
        for i in range(10):  # other players meanwhile, each a game that ends
            with server.connect(f"127.1.{i}.9") as sock:
                assert read_until(sock, BANNER).endswith(BANNER)
                sock.shutdown(socket.SHUT_WR)  # the end of its input ends it
                assert read_all(sock) == b""
        for sock in floods:
            read_all(sock)
            sock.close()
        sessions = server.sessions(13)
    finally:
        server.stop()
    flooders = [s for s in sessions if s["peer"].startswith("127.0.")]
    assert len(flooders) == 3 and len(sessions) == 13
    for game in flooders:
        # A thousand queries first: three counted, and the session ended for
        # sending more events than a game can, unless it was done sending
        # before the front read that many.
        assert game["end"] in ("events-flood", "exit 0"), game
        assert (game["queries"], game["macs"], game["verdict"]) == (3, 0, "none"), game
        lines = [e for e in server.events("stderr") if e["session"] == game["session"]]
        logged = sum(len(e["line"]) + 1 for e in lines)
        assert len(lines) <= 8 and logged <= 4096 + 8, lines
        assert logged + game["stderr_unlogged_bytes"] == FLOOD_BYTES, game
    assert not server.events("log-lost")


CHURNERS = 4
PLAYERS = 8  # each round, each way
ROUNDS = 3
ECHOED = b"".join(b"line %d of a game the player knows by heart\n" % i for i in range(200))


def echo_game(server, source):
    """One player beside the others: (seconds from connecting to the menu,
    whether every byte of the game came back as sent)."""
    start = time.perf_counter()
    with server.connect(source) as sock:
        banner = read_until(sock, BANNER)
        menu = time.perf_counter() - start
        sock.sendall(b"echo\n" + ECHOED)
        sock.shutdown(socket.SHUT_WR)
        return menu, banner.endswith(BANNER) and read_all(sock) == ECHOED


class Churn:
    """Players from one source, each back as soon as its session ends, on
    threads: honest ones, whose game is a line echoed, or ones whose service
    floods its events socket until the front ends it. |sessions| counts the
    sessions begun each way."""

    def __init__(self, server, source):
        self.server, self.source = server, source
        self.mode = "honest"
        self.sessions = {"honest": 0, "flood": 0}
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(CHURNERS)]
        for thread in self.threads:
            thread.start()

    def run(self):
        while (mode := self.mode) != "stop":
            try:
                with self.server.connect(self.source) as sock:
                    if not read_until(sock, BANNER).endswith(BANNER):
                        continue
                    sock.sendall(b"events\n" if mode == "flood" else b"echo\nx\n")
                    self.sessions[mode] += 1
                    if mode != "flood":
                        sock.shutdown(socket.SHUT_WR)
                    sock.settimeout(30)
                    read_all(sock)
            except OSError:
                time.sleep(0.01)

    def switch(self, mode):
        """Turns every thread to |mode| and waits until they all play it."""
        self.mode = mode
        target = self.sessions[mode] + CHURNERS
        deadline = time.monotonic() + 30
        while self.sessions[mode] < target and time.monotonic() < deadline:
            time.sleep(0.005)
        assert self.sessions[mode] >= target, f"the churn never turned {mode}"

    def stop(self):
        self.mode = "stop"

    def join(self):
        for thread in self.threads:
            thread.join(timeout=60)


@pytest.mark.parametrize("options", [[], ["--no-namespaces"]], ids=["namespaces", "no-namespaces"])
def test_sessions_flooding_their_events_cost_others_no_more_than_honest_ones(probe, tmp_path, options):
    # Four players from one source (half its cap), each back as soon as its
    # session ends, no rate limit to slow them down: in turns honest, and
    # flooding their events. Others' menus are timed under each, in
    # alternate rounds, so that the machine's load weighs on both alike.
    server = Server(probe, tmp_path, "--rate-per-source", "0", *options)
    churn = Churn(server, "127.3.0.9")
    times = {"honest": [], "flood": []}
    try:
        for round in range(ROUNDS):
            for mode in ("honest", "flood"):
                churn.switch(mode)
                games = [echo_game(server, f"127.{4 + round}.{i}.{9 + len(mode)}") for i in range(PLAYERS)]
                assert all(exact for _, exact in games), games
                times[mode] += [seconds for seconds, _ in games]
    finally:
        churn.stop()
        server.stop()
        churn.join()
    # A flooding session costs the front a spawn and 15 reads, as an honest
    # one costs a spawn and its game: never a wait. (A front that reads a
    # flood to its end keeps others waiting 5 to 30 times as long as honest churn.)
    honest, flood = statistics.median(times["honest"]), statistics.median(times["flood"])
    assert flood <= 2 * honest, (honest, flood, churn.sessions)
    ends = [s["end"] for s in server.events("session") if s["peer"].startswith("127.3.")]
    assert ends.count("events-flood") >= churn.sessions["flood"] - CHURNERS, (churn.sessions, set(ends))
    assert set(ends) <= {"events-flood", "exit 0", "drain"}, set(ends)
