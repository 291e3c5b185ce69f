"""A connect/reset flood from one address: a bounded number of games and log
lines, whatever the number of connections, and another player still plays."""

import time

from front import CpuShare, Server
from hostile import ResetFlood, player


def test_a_reset_flood_writes_a_handful_of_lines_and_another_player_plays(exe, tmp_path):
    server = Server(exe, tmp_path)
    flood = ResetFlood(server.port, "127.0.5.2")
    cpu = CpuShare(server)
    try:
        time.sleep(1)
        _, got = player(server.port, "127.0.6.2")
        assert got
        time.sleep(1)
        # Accepting and refusing is cheap: well under a core, whatever the rate.
        assert cpu.share() < 0.5, cpu.share()
    finally:
        connections = flood.stop()
        time.sleep(0.5)
        server.stop()
    assert connections > 500
    lines = [e for e in server.log() if "127.0.5.2" in (e.get("peer", "") + e.get("source", ""))]
    # The bucket admits 60 a minute (each a game that ends in a hang-up);
    # the refusals are a few summary lines a second.
    assert len(lines) < 60 + 30, len(lines)
