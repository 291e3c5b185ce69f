"""What the front asks before a game, where the operator turns it on: a proof
of work, and the PROXY protocol from trusted balancers."""

import re
import signal
import socket
import struct
import sys
import time

import pytest

from front import MENU, ROOT, Server, read_all, wait_for

sys.path.insert(0, str(ROOT / "handout"))
import pow as proof_of_work  # noqa: E402  (the project's own solver, in Python)

PROMPT = b"Solution? "


def read_until(sock, marker, seconds=10):
    sock.settimeout(seconds)
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def challenge_of(banner):
    return re.search(rb"python3 pow\.py solve (s\.\S+)\n", banner).group(1).decode()


@pytest.fixture
def pow_server(exe, tmp_path):
    s = Server(exe, tmp_path, "--pow-difficulty", "20", "--idle-timeout", "2")
    yield s
    s.stop()


def test_the_game_starts_only_after_a_valid_answer(pow_server):
    with pow_server.connect() as sock:
        banner = read_until(sock, PROMPT)
        assert re.fullmatch(
            rb"== proof of work ==\nBefore the game starts, solve this challenge:\n"
            rb"    python3 pow\.py solve s\.AAAU\.[A-Za-z0-9+/]{24}\n"
            rb"\(pow\.py comes with the challenge's files; any solver for this scheme works\.\)\n"
            rb"Solution\? ", banner), banner
        assert pow_server.services() == []  # no process while the work is owed
        # The answer and the game's input in one piece: the game gets the rest.
        sock.sendall(proof_of_work.solve(challenge_of(banner)).encode() + b"\r\n4\n")
        assert read_all(sock) == MENU + b"Bye!\n"
    [game] = pow_server.sessions(1)
    assert (game["end"], game["admission"]) == ("exit 0", "accepted") and game["pow_seconds"] >= 0


@pytest.mark.parametrize("answer, line, end", [
    (b"s.AAAB\n", b"Proof of work: wrong answer.\n", "pow-wrong"),
    (b"2\n", b"Proof of work: wrong answer.\n", "pow-wrong"),
    (b"s." + b"A" * 600 + b"\n", b"Proof of work: the answer is too long.\n", "pow-wrong"),
    (b"", b"Proof of work: no answer within 2 s.\n", "pow-late"),
])
def test_a_wrong_or_late_answer_gets_one_line_and_a_clean_close(pow_server, answer, line, end):
    with pow_server.connect() as sock:
        banner = read_until(sock, PROMPT)
        sock.sendall(answer)
        assert read_all(sock) == line
        assert banner.endswith(PROMPT)
    [game] = pow_server.sessions(1)
    assert (game["end"], game["queries"], game["verdict"]) == (end, 0, "none")
    assert "pow_seconds" not in game
    assert pow_server.services() == []


def test_someone_elses_answer_does_not_open_a_game(pow_server):
    # Each connection has its own challenge: a replayed answer is wrong.
    with pow_server.connect() as first:
        answer = proof_of_work.solve(challenge_of(read_until(first, PROMPT)))
    with pow_server.connect() as second:
        read_until(second, PROMPT)
        second.sendall(answer.encode() + b"\n")
        assert read_all(second) == b"Proof of work: wrong answer.\n"


def test_the_solver_gets_through_the_work(exe, tmp_path):
    server = Server(exe, tmp_path, "--pow-difficulty", "200")
    try:
        from test_serve import run_solver
        done = run_solver(server, "--total-timeout", "60")
        assert done.returncode == 0, done.stderr
        games = server.sessions(1)
        assert games[-1]["verdict"] == "forged" and "pow_seconds" in games[-1]
    finally:
        server.stop()


# PROXY protocol headers, as a balancer at 127.0.0.5 would send them.
BALANCER = "127.0.0.5"


def v1(client, port=40000):
    return f"PROXY TCP4 {client} 10.0.0.1 {port} 1337\r\n".encode()


def v2(client, port=40000, command=0x21, family=0x11):
    addresses = socket.inet_aton(client) + socket.inet_aton("10.0.0.1") + struct.pack("!HH", port, 1337)
    return (b"\r\n\r\n\x00\r\nQUIT\n" + bytes([command, family]) +
            struct.pack("!H", len(addresses)) + addresses)


@pytest.fixture
def proxied(exe, tmp_path):
    s = Server(exe, tmp_path, "--proxy-from", f"{BALANCER},10.9.0.0/16", "--max-per-source", "1")
    yield s
    s.stop()


def test_a_trusted_header_gives_the_client_address_to_the_limits_and_the_log(proxied):
    held = []
    for header in (v1("198.51.100.7", 4001), v2("198.51.100.8", 4002)):
        sock = proxied.connect(BALANCER)
        sock.sendall(header)
        assert read_until(sock, MENU) == MENU
        held.append(sock)
    # The per-source cap of 1 counts each client, not the balancer: a second
    # game for the same client is refused, whichever version carries it.
    with proxied.connect(BALANCER) as again:
        again.sendall(v2("198.51.100.7"))
        assert read_all(again).startswith(b"Refused: too many games from your address")
    for sock in held:
        sock.sendall(b"4\n")
        assert read_all(sock) == b"Bye!\n"
        sock.close()
    games = proxied.sessions(3)
    assert {(g["peer"], g["end"]) for g in games} == {
        ("198.51.100.7:4001", "exit 0"), ("198.51.100.8:4002", "exit 0"),
        ("198.51.100.7:40000", "refused")}
    assert all(g["via"].startswith(BALANCER + ":") for g in games)


@pytest.mark.parametrize("bytes_sent, problem", [
    (b"2 546f767269\n", "no PROXY protocol header"),
    (b"PROXY TCP4 198.51.100.7 10.0.0.1 4001\r\n", "v1 header that is not"),
    (b"PROXY TCP4 " + b"9" * 120 + b"\r\n", "longer than 107 bytes"),
    (b"\r\n\r\n\x00\r\nQUIT!" + b"\x21\x11\x00\x0c", "no PROXY protocol header"),
    (v2("198.51.100.7", family=0x41), "family and protocol 0x41"),
    (v2("198.51.100.7")[:14] + b"\xff\xff", "beyond"),
    (b"PROXY TCP4 198.51", "ended before its PROXY protocol header"),  # truncated, then closed
])
def test_a_broken_header_from_a_trusted_balancer_is_refused_and_logged(proxied, bytes_sent, problem):
    with proxied.connect(BALANCER) as sock:
        sock.sendall(bytes_sent)
        sock.shutdown(socket.SHUT_WR)
        assert read_all(sock) == b""
    [entry] = proxied.sessions(1)
    assert (entry["admission"], entry["end"]) == ("proxy-header", "refused")
    assert problem in entry["error"], entry
    assert proxied.services() == []


def test_a_header_from_anyone_else_is_refused_before_it_reaches_the_game(proxied):
    # Players who reach the front directly are served as themselves...
    with proxied.connect("127.0.0.6") as direct:
        direct.sendall(b"4\n")
        assert read_all(direct) == MENU + b"Bye!\n"
    # ...but a header they send is never believed, and never read as moves.
    for source, header in (("127.0.0.7", v1("203.0.113.1")), ("127.0.0.8", v2("203.0.113.1"))):
        with proxied.connect(source) as sock:
            assert read_until(sock, MENU) == MENU
            sock.sendall(header + b"2 546f767269\n")
            sock.shutdown(socket.SHUT_WR)
            assert read_all(sock) == b""
    games = {g["peer"].split(":")[0]: g for g in proxied.sessions(3)}
    assert {peer: g["end"] for peer, g in games.items()} == {
        "127.0.0.6": "exit 0", "127.0.0.7": "proxy-header-untrusted",
        "127.0.0.8": "proxy-header-untrusted"}
    assert all(g["queries"] == 0 and "via" not in g for g in games.values())


def test_a_forced_stop_ends_a_connection_still_owing_its_work(pow_server):
    with pow_server.connect() as sock:
        read_until(sock, PROMPT)
        pow_server.signal(signal.SIGINT)
        assert read_all(sock) == b""
    assert pow_server.proc.wait(timeout=10) == 0
    [entry] = pow_server.sessions(1)
    assert (entry["admission"], entry["end"]) == ("accepted", "drain")
    assert pow_server.events("stop")[0]["reason"] == "interrupted"
