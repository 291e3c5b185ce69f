"""A service that floods what the front reads of it (standard error, the
events socket), as one subverted by its player could: what it gets into the
log is bounded, and no other player's session line is lost to it."""

import socket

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
            assert read_all(sock).endswith(b"flooded\n")
            sock.close()
        sessions = server.sessions(13)
    finally:
        server.stop()
    flooders = [s for s in sessions if s["peer"].startswith("127.0.")]
    assert len(flooders) == 3 and len(sessions) == 13
    for game in flooders:
        # A game's worth of events: three queries, a MAC each, the first verdict.
        assert (game["queries"], game["macs"], game["verdict"]) == (3, 3, "failed"), game
        lines = [e for e in server.events("stderr") if e["session"] == game["session"]]
        logged = sum(len(e["line"]) + 1 for e in lines)
        assert len(lines) <= 8 and logged <= 4096 + 8, lines
        assert logged + game["stderr_unlogged_bytes"] == FLOOD_BYTES, game
    assert not server.events("log-lost")
