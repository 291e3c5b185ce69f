"""Thirteen sources holding eight idle connections each (104, more than the
default --max-sessions) must not keep a fourteenth source out."""

import pytest

from front import Server, assert_quiet, quiet_cpu
from hostile import close_all, hold, player, sources

# Solving 104 challenges at 1500 rounds would take the test minutes; the
# policy that lets the newcomer in does not depend on the difficulty.
@pytest.mark.parametrize("mode, options", [
    ("menu", []),
    ("owing", ["--pow-difficulty", "1500"]),
    ("solved", ["--pow-difficulty", "50"]),
])
def test_a_fourteenth_source_gets_the_menu_within_a_second(exe, tmp_path, mode, options):
    server = Server(exe, tmp_path, *options)
    held = []
    idle = quiet_cpu(server)
    try:
        held = hold(server.port, sources(13), 8, mode)
        # Three newcomers, each from a source of its own: every one gets the
        # menu, and the middle one within a second (one alone could meet a
        # spike of a loaded machine's scheduler), where waiting for a hog
        # to leave would take the idle timeout (120 s).
        arrivals = [player(server.port, f"127.99.0.{i + 2}", work=bool(options)) for i in range(3)]
        assert all(got for _, got in arrivals)
        assert sorted(seconds for seconds, _ in arrivals)[1] < 1.0, arrivals
        assert_quiet(server, idle, f"104 connections held ({mode})")  # the hogs cost nothing idle
    finally:
        close_all(held)
        server.stop()
    if mode == "owing":  # owing work held no game slot at all
        assert all(g["end"] != "preempted" for g in server.events("session"))
    else:  # a hog gave up its game quiet longest for the newcomer
        assert any(g["end"] == "preempted" for g in server.events("session"))
