"""A connect/reset flood from one address: a bounded number of games and log
lines, whatever the number of connections; another player still plays; and
the front spends less on each connection than the flooder does."""

import time

from front import Server, assert_quiet, front_cpu_seconds, quiet_cpu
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
