"""The moves the service reports to a host on RCBC_EVENTS_FD."""

import socket
import subprocess

import pytest

from game import MAC_LINE, TEST_REWARD, env_with

WORD_HEX = b"Tovri".hex()


def play_reporting(exe, script):
    """Runs one session with a reporting socket; gives (stdout, status, moves)."""
    host, service = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    with host, service:
        done = subprocess.run([exe], input=script.encode(), capture_output=True, timeout=20,
                              pass_fds=[service.fileno()],
                              env=env_with(REWARD_TEXT=TEST_REWARD,
                                           RCBC_EVENTS_FD=str(service.fileno())))
        service.close()
        moves = []
        while message := host.recv(256):
            moves.append(message.decode())
    return done.stdout.decode(), done.returncode, moves


@pytest.mark.parametrize("script, moves", [
    (f"2 {WORD_HEX}\n2 00\n3 {WORD_HEX}\n", ["query", "mac", "query", "verdict replay"]),
    ("3 00 0011223344556677\n", ["verdict failed"]),
    ("1\n4\n", []),
])
def test_moves_are_reported_and_the_game_is_unchanged(exe, script, moves):
    out, status, got = play_reporting(exe, script)
    assert got == moves
    assert status == 0
    plain = subprocess.run([exe], input=script.encode(), capture_output=True, timeout=20,
                           env=env_with(REWARD_TEXT=TEST_REWARD))
    # Byte for byte the same game, but for the MACs of another key.
    assert MAC_LINE.sub("MAC\n", out) == MAC_LINE.sub("MAC\n", plain.stdout.decode())


@pytest.mark.parametrize("value", ["", "x", "1", "99"])
def test_a_bad_events_descriptor_is_a_configuration_error(exe, value):
    done = subprocess.run([exe], input=b"4\n", capture_output=True, timeout=20,
                          env=env_with(REWARD_TEXT=TEST_REWARD, RCBC_EVENTS_FD=value))
    assert (done.stdout, done.returncode) == (b"Error.\n", 1)
    assert b"RCBC_EVENTS_FD" in done.stderr
