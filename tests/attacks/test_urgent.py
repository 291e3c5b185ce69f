"""Urgent data (MSG_OOB): the front drops the urgent byte, relays the bytes
around it to the game, and never spins on a socket that stands at the
urgent mark, where splice(2) stops for good."""

import socket
import time

import pytest

from front import MENU, Server, assert_quiet, quiet_cpu, read_all, read_until

HELP = (b"RCBC is a secure MAC that is robust to all attacks.\n"
        b"You can make no more than three queries. Can you forge a valid MAC?\n")


@pytest.fixture
def front(exe, tmp_path):
    s = Server(exe, tmp_path, "--idle-timeout", "20")
    yield s
    s.stop()


@pytest.mark.parametrize("pieces", [
    [b"!", b"1\n"],           # the urgent byte first, then the choice
    [b"1", b"!", b"\n"],      # in the middle of the choice
    [b"!", b"!", b"1\n"],     # a second before the first was read: both dropped
], ids=["before", "inside", "twice"])
def test_an_urgent_byte_is_dropped_and_the_choice_around_it_answered(front, pieces):
    idle = quiet_cpu(front)
    with front.connect() as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        assert read_until(sock, MENU) == MENU
        for piece in pieces:
            sock.send(piece, socket.MSG_OOB if piece == b"!" else 0)
            time.sleep(0.2)  # each its own segment
        answer = read_until(sock, MENU)
        # Another player meanwhile; and the connection is held a while after
        # the urgent byte, in which a front spinning on it would burn most
        # of a core.
        with front.connect("127.0.0.2") as other:
            assert read_until(other, MENU) == MENU
            other.sendall(b"4\n")
            assert read_all(other) == b"Bye!\n"
        assert_quiet(front, idle, "a connection past its urgent byte")
        sock.sendall(b"4\n")
        rest = read_all(sock)
    [game] = [g for g in front.sessions(2) if g["peer"].startswith("127.0.0.1:")]
    assert answer == HELP + MENU
    assert game["bytes_in"] == 4  # "1\n4\n": no urgent byte reached the game
    assert rest == b"Bye!\n"
    assert game["end"] == "exit 0"
