"""PROXY headers from a peer the front does not trust to send one (run with
--proxy-from naming someone else): a header split over segments is caught
as surely as a whole one, and the wait for the rest of one is bounded."""

import socket
import time

import pytest

from front import MENU, Server, assert_quiet, quiet_cpu, read_all, read_until

BALANCER = "127.0.0.5"
PLAYER = "127.0.0.7"
V1 = b"PROXY TCP4 203.0.113.1 10.0.0.1 4000 1337\r\n"
V2 = (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" + socket.inet_aton("203.0.113.1") +
      socket.inet_aton("10.0.0.1") + b"\x0f\xa0\x05\x39")
MOVES = b"2 546f767269\n"



@pytest.fixture
def front(exe, tmp_path):
    s = Server(exe, tmp_path, "--proxy-from", BALANCER, "--idle-timeout", "20")
    yield s
    s.stop()


def player(front):
    sock = front.connect(PLAYER)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # each send its own segment
    assert read_until(sock, MENU) == MENU
    return sock


def game_of(front):
    [game] = front.sessions(1)
    return game


@pytest.mark.parametrize("header, split", [
    (V1, 1), (V1, 4), (V1, 5), (V2, 1), (V2, 5), (V2, 11),
], ids=["v1-P", "v1-PROX", "v1-PROXY", "v2-1", "v2-5", "v2-11"])
def test_a_header_split_over_segments_never_reaches_the_game(front, header, split):
    with player(front) as sock:
        sock.sendall(header[:split])
        time.sleep(0.3)
        sock.sendall(header[split:] + MOVES)
        sock.shutdown(socket.SHUT_WR)
        assert read_all(sock) == b""
    game = game_of(front)
    assert (game["end"], game["bytes_in"], game["queries"]) == ("proxy-header-untrusted", 0, 0)
    assert "via" not in game


def test_a_prefix_that_goes_no_further_reaches_the_game_after_a_bounded_wait(front):
    # "PROX" and nothing more: after the wait (2 s) it is the game's input,
    # which the game reads as a choice that is no number, and ends.
    idle = quiet_cpu(front)
    with player(front) as sock:
        started = time.monotonic()
        sock.sendall(b"PROX")
        assert_quiet(front, idle, "the rest of a header awaited")  # a wait, not a spin
        sock.settimeout(10)
        read_all(sock)
        waited = time.monotonic() - started
    game = game_of(front)
    assert game["end"].startswith("exit") and game["bytes_in"] == 4, game
    assert waited >= 1.5, f"relayed after {waited:.2f} s, before the wait for the rest was over"


def test_a_player_who_stops_after_a_prefix_is_not_kept_waiting(front):
    # An empty line from a terminal ("\r\n") is a prefix of v2's signature;
    # what comes next, or the end of input, ends the wait at once.
    with player(front) as sock:
        sock.sendall(b"\r\n")
        time.sleep(0.3)
        sock.sendall(b"4\n")
        assert read_all(sock) == b"Bye!\n"
    with player(front) as sock:
        sock.sendall(b"PROX")
        time.sleep(0.3)
        started = time.monotonic()
        sock.shutdown(socket.SHUT_WR)
        read_all(sock)
        assert time.monotonic() - started < 1.5  # not the whole 2 s wait
    games = front.sessions(2)
    assert [g["bytes_in"] for g in games] == [4, 4]
    assert all(g["end"].startswith("exit") for g in games), games
