"""TLS through a terminator: Debian's haproxy runs deploy/haproxy/rcbc-tls.cfg
after its own global and defaults sections, ends TLS, routes by the name the
player asks for (SNI) and passes the player's address to the front in a
PROXY v2 header. Players connect as they would: openssl s_client -quiet,
pwntools' remote(..., ssl=True, sni=...), Python's ssl. Each game must reach
them byte for byte, and the front must name each player by their own
address, never haproxy's."""

import collections
import contextlib
import re
import select
import signal
import socket
import ssl
import subprocess

import pytest

from front import MENU, MESSAGE, REWARD, Server, free_port, read_all, wait_for
from terminator import NAME, OPENSSL, Terminator, make_certificate, missing, recipe

pytestmark = pytest.mark.skipif(missing() is not None, reason=missing() or "")

MAC_PROMPT = b"Enter MAC in hex: "
MAC_LINE = re.compile(rb"MAC: ([0-9a-f]{16})\n")
REWARD_LINE = b"Hmmm the scheme seems broken. Here is your flag: " + REWARD.encode() + b"\n"
FAILED = b"Verification failed.\n"
WORD = b"Tovri"


Setup = collections.namedtuple("Setup", "front port certificate certs balancer")


@contextlib.contextmanager
def behind_haproxy(exe, tmp_path, key="ec", header="send-proxy-v2", options=()):
    """The front, trusting headers from 127.0.0.1 only, behind haproxy
    running the recipe with a certificate of |key| and |header| for its
    backend, started with |options|."""
    front = Server(exe, tmp_path, "--proxy-from", "127.0.0.1", "--idle-timeout", "20")
    try:
        certificate, certs = make_certificate(tmp_path, key)
        port = free_port()
        balancer = Terminator(tmp_path, recipe(port, front.port, certs, header), [port], options)
        try:
            yield Setup(front, port, certificate, certs, balancer)
        finally:
            balancer.stop()
    finally:
        front.stop()


@pytest.fixture
def terminated(exe, tmp_path):
    with behind_haproxy(exe, tmp_path) as setup:
        yield setup


class Stream:
    """What a client reads and writes; |received| keeps every byte read."""

    def __init__(self):
        self.received = b""
        self.pending = b""

    def recv_until(self, marker):
        while marker not in self.pending:
            chunk = self.read()
            assert chunk, f"the connection ended before {marker!r}: {self.received!r}"
            self.received += chunk
            self.pending += chunk
        at = self.pending.index(marker) + len(marker)
        data, self.pending = self.pending[:at], self.pending[at:]
        return data

    def rest(self):
        """Everything until the game closes the connection."""
        while chunk := self.read():
            self.received += chunk
            self.pending += chunk
        data, self.pending = self.pending, b""
        return data


class SClient(Stream):
    """openssl s_client -quiet, the player's bytes through its pipes; it
    checks the certificate against |certificate| for |name|."""

    def __init__(self, port, name, certificate, source):
        super().__init__()
        self.proc = subprocess.Popen(
            [OPENSSL, "s_client", "-quiet", "-connect", f"127.0.0.1:{port}", "-servername", name,
             "-bind", source, "-CAfile", str(certificate), "-verify_hostname", name,
             "-verify_return_error"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def read(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        assert ready, f"no answer in 10 s: {self.received!r}"
        return self.proc.stdout.read1(65536)

    def send(self, line):
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=10) == 0, self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Pwntools(Stream):
    """pwntools' remote(host, port, ssl=True, sni=name), as a player writes
    it (its own context: TLS 1.2, no certificate check), over a socket from
    |source| (remote() takes one made beforehand)."""

    def __init__(self, port, name, certificate, source):
        super().__init__()
        remote = pytest.importorskip("pwnlib.tubes.remote", reason="python3-pwntools is not installed").remote
        host, source_port = source.rsplit(":", 1)
        sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                        source_address=(host, int(source_port)))
        self.tube = remote("127.0.0.1", port, sock=sock, ssl=True, sni=name)

    def read(self):
        try:
            return self.tube.recv(65536, timeout=10)
        except EOFError:
            return b""

    def send(self, line):
        self.tube.sendline(line)

    def close(self):
        self.tube.close()


class PythonSSL(Stream):
    """Python's own ssl with its default context: TLS 1.3 here, the
    certificate checked against |certificate| for |name|."""

    def __init__(self, port, name, certificate, source):
        super().__init__()
        host, source_port = source.rsplit(":", 1)
        context = ssl.create_default_context(cafile=str(certificate))
        sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                        source_address=(host, int(source_port)))
        self.sock = context.wrap_socket(sock, server_hostname=name)

    def read(self):
        return self.sock.recv(65536)

    def send(self, line):
        self.sock.sendall(line + b"\n")

    def close(self):
        self.sock.close()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def query(io, message):
    """Asks for the MAC of |message| over |io|: the game's answer line."""
    io.recv_until(b"Enter your choice: ")
    io.send(b"2")
    io.recv_until(MESSAGE)
    io.send(message.hex().encode())
    return io.recv_until(b"\n")


def forge(io):
    """Plays the forgery over |io| (two MACs of one block, a third query to
    test a guess of its two hidden bits, then Verify a fresh message with the
    first MAC: right half the time); gives the bytes the game must have sent,
    given the MACs it gave and the verdict that came."""
    q1 = WORD + b"-rcbc-f0rg" + b"\x01"
    q2 = q1[:15]

    lines = [query(io, q1), query(io, q2)]
    mac1, mac2 = (bytes.fromhex(MAC_LINE.fullmatch(line).group(1).decode()) for line in lines)
    known = (int.from_bytes(mac1, "big") << 65) | int.from_bytes(mac2, "big")
    guesses = [(known | (bits << 63)).to_bytes(16, "big") for bits in range(4)]
    q3 = q1 + xor(guesses[0], q1)
    lines.append(query(io, q3))
    forged = q3 + xor(guesses[0], q1) if lines[2] == lines[0] else q1 + xor(guesses[1], q1)
    io.recv_until(b"Enter your choice: ")
    io.send(b"3")
    io.recv_until(MESSAGE)
    io.send(forged.hex().encode())
    io.recv_until(MAC_PROMPT)
    io.send(mac1.hex().encode())
    verdict = io.rest()
    return b"".join(MENU + MESSAGE + line for line in lines) + MENU + MESSAGE + MAC_PROMPT + verdict, verdict


# pwntools makes its context with ssl.PROTOCOL_TLSv1_2, which Python warns of.
@pytest.mark.filterwarnings("ignore:ssl.PROTOCOL_TLSv1_2 is deprecated:DeprecationWarning")
@pytest.mark.parametrize("client", [SClient, Pwntools, PythonSSL], ids=["s_client", "pwntools", "python-ssl"])
def test_a_whole_game_plays_through_tls_and_names_the_player(terminated, client):
    front, port, certificate, _, _ = terminated
    source = {SClient: "127.0.0.31", Pwntools: "127.0.0.32", PythonSSL: "127.0.0.33"}[client]
    # Each attempt is a new key, won half the time: play until one wins.
    players, verdicts = [], []
    while REWARD_LINE not in verdicts:
        assert len(verdicts) < 20, verdicts
        player = f"{source}:{free_port()}"
        io = client(port, NAME, certificate, player)
        expected, verdict = forge(io)
        io.close()
        assert verdict in (REWARD_LINE, FAILED)
        assert io.received == expected
        players.append(player)
        verdicts.append(verdict)
    games = front.sessions(len(players))
    # Each game named by the player's own address and port, through haproxy,
    # and none taken for the health check that 127.0.0.1 (haproxy's address)
    # may be.
    assert [g["peer"] for g in games] == players, games
    assert all(g["via"].startswith("127.0.0.1:") and g["end"] == "exit 0" and "reserved" not in g
               for g in games), games
    assert [g["verdict"] for g in games] == [
        "forged" if v == REWARD_LINE else "failed" for v in verdicts], games


def handshake(port, name, source):
    """A TLS client that checks no certificate, from |source|, asking for
    |name| (None: no name at all); gives what it read before the connection
    ended, or the TLS error that ended it."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as sock:
        try:
            with context.wrap_socket(sock, server_hostname=name) as tls:
                tls.sendall(b"4\n")
                return read_all(tls)
        except ssl.SSLError as error:
            return error.reason


@pytest.mark.parametrize("name, source, seen", [
    # The certificate is for it, but no backend: closed without a byte.
    ("other.ctf.example.org", "127.0.0.41", b""),
    # No certificate is for these: strict-sni fails the handshake.
    ("rcbc.elsewhere.example.net", "127.0.0.42", "TLSV1_UNRECOGNIZED_NAME"),
    (None, "127.0.0.43", "TLSV1_UNRECOGNIZED_NAME"),
])
def test_another_name_never_reaches_the_challenge(terminated, name, source, seen):
    front, port, _, _, _ = terminated
    assert handshake(port, name, source) == seen
    # A game played after it is the front's first.
    assert handshake(port, NAME, "127.0.0.44").endswith(b"Bye!\n")
    games = front.sessions(1)
    assert [g["peer"].split(":")[0] for g in games] == ["127.0.0.44"], games
    assert source not in front.log_path.read_text()


def test_a_header_carrying_tls_details_names_the_player_too(exe, tmp_path):
    """HAProxy can add the TLS version, cipher, client certificate and the
    name asked for to the v2 header; the front reads past them."""
    header = "send-proxy-v2-ssl-cn proxy-v2-options authority,crc32c"
    with behind_haproxy(exe, tmp_path, key="rsa", header=header) as setup:
        player = f"127.0.0.35:{free_port()}"
        io = PythonSSL(setup.port, NAME, setup.certificate, player)
        io.recv_until(b"Enter your choice: ")
        io.send(b"4")
        assert io.rest() == b"Bye!\n"
        io.close()
        assert [(g["peer"], g["end"]) for g in setup.front.sessions(1)] == [(player, "exit 0")]


def test_a_reload_with_a_renewed_certificate_ends_no_game(exe, tmp_path):
    """haproxy as Debian's unit runs it (-W: a master that reloads on
    SIGUSR2, systemctl reload): the old worker keeps the live games to
    their end, the new one serves the new certificate."""
    with behind_haproxy(exe, tmp_path, options=["-W"]) as setup:
        player = f"127.0.0.36:{free_port()}"
        io = PythonSSL(setup.port, NAME, setup.certificate, player)

        first = query(io, WORD)
        renewed, renewed_certs = make_certificate(tmp_path / "renewed")
        (setup.certs / "ctf.pem").write_bytes((renewed_certs / "ctf.pem").read_bytes())
        setup.balancer.signal(signal.SIGUSR2)
        assert wait_for(lambda: setup.balancer.log().count("Loading success.") == 2, 10), setup.balancer.log()
        # A new player is served the renewed certificate (and checks it).
        late = PythonSSL(setup.port, NAME, renewed, f"127.0.0.37:{free_port()}")
        late.recv_until(b"Enter your choice: ")
        late.close()
        # The game begun before goes on, through the old worker.
        second = query(io, b"\x00" + WORD)
        io.recv_until(b"Enter your choice: ")
        io.send(b"4")
        assert io.rest() == b"Bye!\n"
        io.close()
        assert io.received == MENU + MESSAGE + first + MENU + MESSAGE + second + MENU + b"Bye!\n"
        assert MAC_LINE.fullmatch(first) and MAC_LINE.fullmatch(second), (first, second)
        games = setup.front.sessions(2)
        assert [(g["queries"], g["end"]) for g in games if g["peer"] == player] == [(2, "exit 0")], games
