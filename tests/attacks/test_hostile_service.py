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
        for sock in floods:  # ended by the front at its events, before its last line
            assert not read_all(sock).endswith(b"flooded\n")
            sock.close()
        sessions = server.sessions(13)
    finally:
        server.stop()
    flooders = [s for s in sessions if s["peer"].startswith("127.0.")]
    assert len(flooders) == 3 and len(sessions) == 13
    for game in flooders:
        # A thousand queries first: three counted, and the session ended for
        # sending more events than a game can.
        assert (game["end"], game["queries"], game["macs"], game["verdict"]) == \
            ("events-flood", 3, 0, "none"), game
        lines = [e for e in server.events("stderr") if e["session"] == game["session"]]
        logged = sum(len(e["line"]) + 1 for e in lines)
        assert len(lines) <= 8 and logged <= 4096 + 8, lines
        assert logged + game["stderr_unlogged_bytes"] == FLOOD_BYTES, game
    assert not server.events("log-lost")


FLOODERS = 4
PLAYERS = 24
ECHOED = b"".join(b"line %d of a game the player knows by heart\n" % i for i in range(200))


def echo_game(server, source):
    """One player beside the attack: (seconds from connecting to the menu,
    whether every byte of the game came back as sent)."""
    start = time.perf_counter()
    with server.connect(source) as sock:
        banner = read_until(sock, BANNER)
        menu = time.perf_counter() - start
        sock.sendall(b"echo\n" + ECHOED)
        sock.shutdown(socket.SHUT_WR)
        return menu, banner.endswith(BANNER) and read_all(sock) == ECHOED


def flood_events(server, source, stopping, counted):
    """A player whose service floods its events socket, connecting again
    each time the front ends it, until |stopping|; each flood begun is
    |counted|."""
    while not stopping.is_set():
        try:
            with server.connect(source) as sock:
                if read_until(sock, BANNER).endswith(BANNER):
                    sock.sendall(b"events\n")
                    counted.append(1)
                    sock.settimeout(30)
                    read_all(sock)
        except OSError:
            time.sleep(0.01)


def players(server, first):
    games = [echo_game(server, f"127.{first}.{i}.9") for i in range(PLAYERS)]
    assert all(exact for _, exact in games), games
    return statistics.median(seconds for seconds, _ in games)


@pytest.mark.parametrize("options", [[], ["--no-namespaces"]], ids=["namespaces", "no-namespaces"])
def test_sessions_flooding_their_events_slow_no_one_else(probe, tmp_path, options):
    # Four flooders from one source (half its cap), each back as soon as it
    # is ended; no rate limit to slow them down.
    server = Server(probe, tmp_path, "--rate-per-source", "0", *options)
    stopping, counted = threading.Event(), []
    threads = [threading.Thread(target=flood_events, args=(server, "127.3.0.9", stopping, counted))
               for _ in range(FLOODERS)]
    try:
        alone = players(server, 4)
        for thread in threads:
            thread.start()
        assert wait_for_count(counted, FLOODERS), "no flooder got to flood"
        beside = players(server, 5)
        floods = len(counted)
    finally:
        stopping.set()
        for thread in threads:
            thread.join(timeout=60)
        server.stop()
    # Each flooding session costs the front a spawn and 15 reads, never a
    # wait: the others' menus come as fast as without them, give or take a
    # loaded machine's noise (a front that reads a flood to its end takes
    # a hundred times as long).
    assert beside <= 4 * alone, (alone, beside, floods)
    ends = [s["end"] for s in server.events("session") if s["peer"].startswith("127.3.")]
    assert ends.count("events-flood") >= floods - FLOODERS and set(ends) <= {"events-flood", "drain"}, ends


def wait_for_count(counted, count, seconds=30):
    deadline = time.monotonic() + seconds
    while len(counted) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return len(counted) >= count
