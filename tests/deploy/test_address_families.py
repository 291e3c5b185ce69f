"""Players from many IPv6 and IPv4 networks, for real: loopback has only ::1
and one /8, so the caps by /64 and /48, by address and /24, are played here
from addresses of a network namespace of the test's own.

Two namespaces joined by a veth pair: the front's, where the front (and
haproxy) listen on [::], and the players', holding every player's address
(ULA and documentation ranges). The front runs in a namespace too, not on
the host's side, so that the host's addresses and routes are left as they
were; a player's socket is made in the players' namespace by the test's own
thread and used from here as any other. Both namespaces go when the module
ends, whatever happened.
"""

import contextlib
import ctypes
import dataclasses
import os
import shutil
import socket
import subprocess

import pytest

from front import MENU, Server, free_port, read_all, read_until, wait_for

HAPROXY = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/usr/local/sbin")
CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


@dataclasses.dataclass
class Family:
    front: str        # the front's address in its namespace
    crowd: list       # sources of one network (/48 or /24): each a list of its addresses
    outsider: list    # a source of another network
    crowd_text: list  # each crowd source as the log names it

    def address(self, source, n):
        """The |n|th connection's address in |source|: in turn, so that an
        IPv6 source plays from several addresses of its /64."""
        return source[n % len(source)]


FAMILIES = {
    "ipv6": Family(front="fd0f::1",
                   crowd=[[f"fd0a:a:a:{n}::{host}" for host in (10, 11, 12)] for n in range(1, 6)],
                   outsider=["fd0b:b:b:1::10"],
                   crowd_text=[f"fd0a:a:a:{n}::/64" for n in range(1, 6)]),
    "ipv4": Family(front="192.0.2.1",
                   crowd=[[f"198.51.100.{n}"] for n in range(10, 15)],
                   outsider=["203.0.113.10"],
                   crowd_text=[f"198.51.100.{n}" for n in range(10, 15)]),
}


def ip(*args, stdin=None):
    done = subprocess.run(["ip", *args], input=stdin, text=True, capture_output=True)
    assert done.returncode == 0, f"ip {' '.join(args)}: {done.stderr}"


class Networks:
    """The two namespaces, the veth pair between them, every address."""

    def __init__(self):
        self.front = f"rcbc-front-{os.getpid()}"
        self.players = f"rcbc-players-{os.getpid()}"

    def add(self):
        """Adds the namespaces: false if this machine cannot."""
        for ns in (self.front, self.players):
            if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
                return False
        return True

    def make(self):
        for ns in (self.front, self.players):
            # Addresses usable at once, not after duplicate detection.
            subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
                            "net.ipv6.conf.default.accept_dad=0"], check=True, capture_output=True)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", self.front, "link", "add", "front0", "type", "veth", "peer", "name", "players0",
           "netns", self.players)
        # Every address is a host route on its side; each side sends all
        # else across the pair, where neighbour discovery finds it.
        for ns, dev, addresses in (
                (self.front, "front0", [f.front for f in FAMILIES.values()]),
                (self.players, "players0",
                 [a for f in FAMILIES.values() for source in f.crowd + [f.outsider] for a in source])):
            batch = [f"link set {dev} up", f"route add ::/0 dev {dev}", f"route add 0.0.0.0/0 dev {dev}"]
            batch += [f"addr add {a}/{128 if ':' in a else 32} dev {dev}" + (" nodad" if ":" in a else "")
                      for a in addresses]
            ip("-n", ns, "-batch", "-", stdin="\n".join(batch) + "\n")

    @contextlib.contextmanager
    def among_players(self):
        """Runs the block with this thread in the players' namespace: sockets
        made there stay there when it returns."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open(f"/run/netns/{self.players}", os.O_RDONLY)
        try:
            if libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the players' namespace")
            yield
        finally:
            assert libc.setns(home, CLONE_NEWNET) == 0, "cannot return to the test's namespace"
            os.close(there)
            os.close(home)

    def connect(self, family, source, port, n=0):
        with self.among_players():
            return socket.create_connection((family.front, port), timeout=10,
                                            source_address=(family.address(source, n), 0))

    def remove(self):
        for ns in (self.front, self.players):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


@pytest.fixture(scope="module")
def networks():
    if os.geteuid() != 0:
        pytest.skip("making network namespaces needs root")
    if shutil.which("ip") is None:
        pytest.skip("ip (iproute2) is not installed")
    made = Networks()
    try:
        if not made.add():
            pytest.skip("ip netns add fails here: no network namespaces to play from")
        made.make()
        yield made
    finally:
        made.remove()


@pytest.fixture(params=FAMILIES, ids=list(FAMILIES))
def family(request):
    return FAMILIES[request.param]


def peer(sock):
    """How the log names the player at the other end of |sock|."""
    host, port = sock.getsockname()[:2]
    host = host.removeprefix("::ffff:")
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def playing(sock):
    return read_until(sock, MENU) == MENU


def refused_lines(front):
    return sorted((r["source"], r["limit"]) for r in front.events("refused"))


def test_caps_count_a_64_and_a_24_source_and_a_crowd_keeps_no_other_network_out(
        exe, tmp_path, networks, family):
    front = Server(exe, tmp_path, "--address", "::", "--max-sessions", "4", "--max-per-source", "2",
                   "--max-per-network", "3", "--reserved-for", "none", netns=networks.front)
    held = []
    try:
        first, *others = family.crowd
        # Two games from the first source (two addresses of one /64), the
        # third refused: the source is the /64, not the address.
        held += [networks.connect(family, first, front.port, n) for n in range(2)]
        assert all(playing(s) for s in held)
        with networks.connect(family, first, front.port, 2) as third:
            assert read_all(third).startswith(b"Refused: too many games from your address")
        # The rest of the crowd, each source of its own in the same network:
        # one more game fills the network's three, the others are refused.
        held.append(networks.connect(family, others[0], front.port))
        assert playing(held[-1])
        for source in others[1:]:
            with networks.connect(family, source, front.port) as again:
                assert read_all(again).startswith(b"Refused: too many games from your network")
        # Another network takes the last slot the crowd could not.
        held.append(networks.connect(family, family.outsider, front.port))
        assert playing(held[-1])
        names = {peer(s) for s in held}
    finally:
        for sock in held:
            sock.close()
        front.stop()
    assert {g["peer"] for g in front.events("session") if g["admission"] == "accepted"} == names
    assert refused_lines(front) == sorted(
        [(family.crowd_text[0], "max-per-source")] +
        [(text, "max-per-network") for text in family.crowd_text[2:]])


def test_a_newcomer_to_a_full_front_preempts_the_heaviest_source(exe, tmp_path, networks, family):
    front = Server(exe, tmp_path, "--address", "::", "--max-sessions", "4", "--max-per-source", "3",
                   "--max-per-network", "0", "--reserved-for", "none", netns=networks.front)
    heavy, light = family.crowd[0], family.crowd[1]
    try:
        hogs = [networks.connect(family, heavy, front.port, n) for n in range(3)]
        assert all(playing(s) for s in hogs)
        other = networks.connect(family, light, front.port)
        assert playing(other)
        with networks.connect(family, family.outsider, front.port) as newcomer:
            assert playing(newcomer)
            ended = [s for s in hogs if b"Ended: the server is full" in read_all_within(s, 2)]
            assert len(ended) == 1
            # The light source's game goes on.
            other.sendall(b"4\n")
            assert read_all(other).endswith(b"Bye!\n")
            newcomer.sendall(b"4\n")
        preempted = peer(ended[0])
    finally:
        for sock in hogs + [other]:
            sock.close()
        front.stop()
    assert [g["peer"] for g in front.sessions(5) if g["end"] == "preempted"] == [preempted]


def read_all_within(sock, seconds):
    """What arrives on |sock| within |seconds|, closed or not."""
    sock.settimeout(seconds)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except TimeoutError:
        pass
    return data


HAPROXY_CONFIG = """\
global
    maxconn 100
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend players
    bind :::{listen} v4v6
    default_backend front
backend front
    server front ipv6@::1:{front} send-proxy-v2
"""


def listening(pid, port):
    """Whether |port| is listened on in |pid|'s network namespace, read from
    its table: connecting would reach the front as a game."""
    with open(f"/proc/{pid}/net/tcp6") as table:
        return any(fields[1].endswith(f":{port:04X}") and fields[3] == "0A"  # LISTEN
                   for fields in (line.split() for line in table.readlines()[1:]))


@pytest.mark.skipif(HAPROXY is None, reason="haproxy is not installed (scripts/setup.sh installs it)")
def test_haproxy_v2_brings_each_players_own_address_to_the_log_and_the_caps(
        exe, tmp_path, networks, family):
    front = Server(exe, tmp_path, "--address", "::", "--proxy-from", "::1", "--max-per-source", "1",
                   "--reserved-for", "none", netns=networks.front)
    listen = free_port()
    config = tmp_path / "haproxy.cfg"
    config.write_text(HAPROXY_CONFIG.format(listen=listen, front=front.port))
    errors = open(tmp_path / "haproxy.txt", "wb")
    balancer = subprocess.Popen(["ip", "netns", "exec", networks.front, HAPROXY, "-db", "-f", str(config)],
                                stdout=errors, stderr=errors)
    held = []
    try:
        assert wait_for(lambda: listening(balancer.pid, listen) or balancer.poll() is not None, 10)
        assert balancer.poll() is None, (tmp_path / "haproxy.txt").read_text()
        first, second = family.crowd[0], family.crowd[1]
        held.append(networks.connect(family, first, listen))
        assert playing(held[-1])
        # The same source again (another address of its /64): refused by
        # the per-source cap, which counts the player, not the balancer.
        with networks.connect(family, first, listen, 1) as again:
            assert read_all(again).startswith(b"Refused: too many games from your address")
        held.append(networks.connect(family, second, listen))
        assert playing(held[-1])
        names = {peer(s) for s in held}
        for sock in held:
            sock.sendall(b"4\n")
            assert read_all(sock).endswith(b"Bye!\n")
        assert wait_for(lambda: len([g for g in front.events("session") if g["end"] == "exit 0"]) == 2, 10)
    finally:
        for sock in held:
            sock.close()
        balancer.terminate()
        balancer.wait(timeout=10)
        errors.close()
        front.stop()
    games = [g for g in front.events("session") if g["end"] == "exit 0"]
    assert {g["peer"] for g in games} == names, games
    assert all(g["via"].startswith("[::1]:") for g in games), games
    assert refused_lines(front) == [(family.crowd_text[0], "max-per-source")]
