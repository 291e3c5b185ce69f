"""A connect/reset flood from one address: a bounded number of games and log
lines, whatever the number of connections; another player still plays; and
the front spends less on each connection than the flooder does. A flooder
that comes back at once whatever its refusals say stays out, while a client
that waits as told gets in."""

import re
import threading
import time

from front import MENU, Server, assert_quiet, first_words, front_cpu_seconds, quiet_cpu, use_up_bucket, wait_for
from hostile import ResetFlood, player


def test_a_reset_flood_writes_a_handful_of_lines_and_another_player_plays(exe, tmp_path):
    server = Server(exe, tmp_path)
    idle = quiet_cpu(server)
    flood = ResetFlood(server.port, "127.0.5.2")
    try:
        time.sleep(0.5)
        front, flooder, made = front_cpu_seconds(server), flood.cpu(), flood.count
        _, got = player(server.port, "127.0.6.2")
        assert got
        time.sleep(1)
        front = front_cpu_seconds(server) - front
        flooder, made = flood.cpu() - flooder, flood.count - made
        # Each connection costs the front less than it costs the one who
        # makes it (opening and resetting it, the kernel's work for both
        # ends of loopback counted to the flooder): however fast the flood,
        # the defender never pays more than the attacker.
        assert made > 100 and front < flooder, (
            f"{made} connections: the front used {front:.3f} s, the flooder {flooder:.3f} s")
        flood.pause()
        assert_quiet(server, idle, "the flood paused")
    finally:
        connections = flood.stop()
        time.sleep(0.5)
        server.stop()
    assert connections > 500
    lines = [e for e in server.log() if "127.0.5.2" in (e.get("peer", "") + e.get("source", ""))]
    # The bucket admits 60 a minute (each a game that ends in a hang-up);
    # the refusals are a few summary lines a second.
    assert len(lines) < 60 + 30, len(lines)


def test_a_flooder_that_ignores_its_refusals_stays_out_while_a_patient_client_gets_in(exe, tmp_path):
    server = Server(exe, tmp_path)  # 60 connections a minute per source
    seen = {"games": 0, "refused": 0}
    stopping = threading.Event()

    def flood():  # reads each answer, and connects again at once
        while not stopping.is_set():
            seen["games" if first_words(server.port, "127.0.5.3").endswith(MENU) else "refused"] += 1

    flooder = threading.Thread(target=flood)
    flooder.start()
    try:
        assert wait_for(lambda: seen["refused"] > 0, 30), seen  # its bucket spent
        games = seen["games"]
        # Another player plays; a client that uses up its own bucket, then
        # waits as long as it is told, gets in on its next try.
        assert player(server.port, "127.0.6.3")[1]
        line = use_up_bucket(server.port, "127.0.6.4", 60)
        assert line, "never refused for its rate"
        time.sleep(int(re.search(rb"try again in (\d+) s", line).group(1)))
        assert first_words(server.port, "127.0.6.4").endswith(MENU)
        assert wait_for(lambda: seen["refused"] > 100, 30), seen
    finally:
        stopping.set()
        flooder.join(timeout=20)
        server.stop()
    # The flooder had its bucket's worth at first (and the odd token that
    # came meanwhile), then nothing for as long as it went on.
    assert games <= 60 + 3 and seen["games"] == games and seen["refused"] > 100, (games, seen)
