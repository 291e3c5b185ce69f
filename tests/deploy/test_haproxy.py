"""The PROXY protocol against a real balancer: Debian's haproxy in TCP mode
in front of the front, one frontend sending v1 headers (send-proxy) and one
v2 (send-proxy-v2), players reaching it from several loopback addresses.
The front must name each player by their own address, and its per-source
cap must count them so."""

import socket
import subprocess

import pytest

from front import MENU, Server, free_port, read_all, read_until, wait_for
from terminator import HAPROXY, listening

pytestmark = pytest.mark.skipif(HAPROXY is None, reason="haproxy is not installed (scripts/setup.sh installs it)")

CONFIG = """\
global
    maxconn 200
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend v1
    bind 127.0.0.1:{v1}
    default_backend front_v1
frontend v2
    bind 127.0.0.1:{v2}
    default_backend front_v2
backend front_v1
    server front 127.0.0.1:{front} send-proxy
backend front_v2
    server front 127.0.0.1:{front} send-proxy-v2
"""



@pytest.fixture
def balanced(exe, tmp_path):
    """The front, trusting headers from 127.0.0.1 only and allowing one game
    per source, behind haproxy; gives (front, {version: haproxy's port})."""
    front = Server(exe, tmp_path, "--proxy-from", "127.0.0.1", "--max-per-source", "1",
                   "--idle-timeout", "20")
    ports = {"v1": free_port(), "v2": free_port()}
    config = tmp_path / "haproxy.cfg"
    config.write_text(CONFIG.format(front=front.port, **ports))
    errors = open(tmp_path / "haproxy.txt", "wb")
    # -db: in the foreground, where the test can stop it.
    balancer = subprocess.Popen([HAPROXY, "-db", "-f", str(config)], stdout=errors, stderr=errors)
    try:
        assert wait_for(lambda: all(listening(p) for p in ports.values()) or balancer.poll() is not None, 10)
        assert balancer.poll() is None, (tmp_path / "haproxy.txt").read_text()
        yield front, ports
    finally:
        balancer.terminate()
        balancer.wait(timeout=10)
        errors.close()
        front.stop()


def player(ports, version, source):
    return socket.create_connection(("127.0.0.1", ports[version]), timeout=10, source_address=(source, 0))


def test_each_player_is_named_and_counted_by_their_own_address(balanced):
    front, ports = balanced
    # The first game of two sources, one through each kind of header: all
    # of them reach the front from 127.0.0.1, haproxy's own address.
    held = {}
    for version, source in (("v1", "127.0.0.21"), ("v2", "127.0.0.22")):
        sock = player(ports, version, source)
        assert read_until(sock, MENU) == MENU
        held[source] = sock
    # A second game for a source already playing is refused, whichever
    # header brings it; a third source is admitted.
    refused = {}
    for version, source in (("v2", "127.0.0.21"), ("v1", "127.0.0.22")):
        with player(ports, version, source) as again:
            refused[f"{source}:{again.getsockname()[1]}"] = read_all(again)
    assert all(line.startswith(b"Refused: too many games from your address") for line in refused.values()), refused
    with player(ports, "v2", "127.0.0.23") as third:
        assert read_until(third, MENU) == MENU
        third.sendall(b"4\n")
        assert read_all(third).endswith(b"Bye!\n")
        held_third = f"127.0.0.23:{third.getsockname()[1]}"
    names = {f"{source}:{sock.getsockname()[1]}" for source, sock in held.items()}
    for sock in held.values():
        sock.sendall(b"4\n")
        assert read_all(sock).endswith(b"Bye!\n")
        sock.close()
    games = front.sessions(3)
    assert {g["peer"]: g["end"] for g in games} == {name: "exit 0" for name in names | {held_third}}, games
    # Refusals are counted by source, as the players' own addresses.
    assert sorted((r["source"], r["limit"]) for r in front.events("refused")) == [
        ("127.0.0.21", "max-per-source"), ("127.0.0.22", "max-per-source")]
    # Each line names the balancer it came through.
    assert all(g["via"].startswith("127.0.0.1:") for g in games), games
