"""What the front asks before a game, where the operator turns it on: a proof
of work, and the PROXY protocol from trusted balancers."""

import re
import signal
import socket
import struct
import sys
import time

import pytest

from front import MENU, ROOT, Server, read_all, read_until, wait_for

sys.path.insert(0, str(ROOT / "handout"))
import pow as proof_of_work  # noqa: E402  (the project's own solver, in Python)

PROMPT = b"Solution? "



def challenge_of(banner):
    return re.search(rb"python3 pow\.py solve (s\.\S+)\n", banner).group(1).decode()


@pytest.fixture
def pow_server(exe, tmp_path):
    s = Server(exe, tmp_path, "--pow-difficulty", "20", "--pow-timeout", "2")
    yield s
    s.stop()


def test_the_game_starts_only_after_a_valid_answer(pow_server):
    with pow_server.connect() as sock:
        banner = read_until(sock, PROMPT)
        # x, below 2^128, in the scheme's shortest whole groups of four:
        # 24 characters, or fewer when its top bytes are 0 (1 in 256).
        assert re.fullmatch(
            rb"== proof of work ==\nBefore the game starts, solve this challenge:\n"
            rb"    python3 pow\.py solve s\.AAAU\.(?:[A-Za-z0-9+/]{4}){1,6}\n"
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
    games = proxied.sessions(2)
    assert {(g["peer"], g["end"]) for g in games} == {
        ("198.51.100.7:4001", "exit 0"), ("198.51.100.8:4002", "exit 0")}
    assert all(g["via"].startswith(BALANCER + ":") for g in games)
    assert [(r["source"], r["limit"]) for r in proxied.events("refused")] == [
        ("198.51.100.7", "max-per-source")]


@pytest.mark.parametrize("bytes_sent, problem", [
    (b"2 546f767269\n", "no PROXY protocol header"),
    (b"PROXY TCP4 198.51.100.7 10.0.0.1 4001\r\n", "v1 header that is not"),
    (b"PROXY TCP4 " + b"9" * 120 + b"\r\n", "longer than 107 bytes"),
    (b"PROXY TCP4 198.51.100.9\x00zz 10.0.0.1 4001 1337\r\n", "outside its grammar (0x00)"),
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


@pytest.mark.parametrize("sig, reason", [(signal.SIGTERM, "drained"), (signal.SIGINT, "interrupted")])
def test_a_drain_ends_connections_still_owing_their_work_and_starts_no_game(pow_server, sig, reason):
    with pow_server.connect("127.0.0.2") as owing, pow_server.connect("127.0.0.3") as solving:
        read_until(owing, PROMPT)
        answer = proof_of_work.solve(challenge_of(read_until(solving, PROMPT)))
        pow_server.signal(sig)
        # At once, not at its deadline, with the line the deadline gives.
        assert read_all(owing) == b"Proof of work: no answer within 2 s.\n"
        solving.sendall(answer.encode() + b"\n")  # too late: nothing starts now
        assert read_all(solving) == b"Proof of work: no answer within 2 s.\n"
    assert pow_server.proc.wait(timeout=10) == 0
    assert {(e["admission"], e["end"]) for e in pow_server.sessions(2)} == {("pending", "drain")}
    [drain] = pow_server.events("drain")
    assert (drain["live"], drain["pending_ended"]) == (0, 2)
    assert pow_server.events("stop")[0]["reason"] == reason
    assert pow_server.services() == []


def test_owing_work_holds_no_game_slot_and_the_pending_places_are_shared(exe, tmp_path):
    server = Server(exe, tmp_path, "--pow-difficulty", "20", "--max-sessions", "1",
                    "--max-pending", "3")
    try:
        hog = [server.connect("127.0.0.2") for _ in range(3)]
        for sock in hog:
            read_until(sock, PROMPT)
        assert server.services() == []
        # The pending places are full, all the hog's: a newcomer takes the
        # place of the one waiting longest...
        with server.connect("127.0.0.3") as newcomer:
            banner = read_until(newcomer, PROMPT)
            assert read_all(hog[0]) == (
                b"Proof of work: ended, the server is full and your address holds more waiting "
                b"connections than others (max-pending); try again in 10 s.\n")
            # ... while 2 against 1 is a fair share: the hog gets no more.
            with server.connect("127.0.0.2") as again:
                assert read_all(again) == (b"Refused: too many connections are waiting to start "
                                           b"(max-pending); try again in 10 s.\n")
            # The one game slot was free all along.
            newcomer.sendall(proof_of_work.solve(challenge_of(banner)).encode() + b"\n4\n")
            assert read_all(newcomer) == MENU + b"Bye!\n"
        assert wait_for(lambda: any(g["end"] == "exit 0" for g in server.events("session")), 10)
    finally:
        for sock in hog:
            sock.close()
        server.stop()
    ends = sorted((g["peer"].split(":")[0], g["admission"], g["end"]) for g in server.events("session"))
    assert ("127.0.0.2", "pending", "preempted") in ends
    assert ("127.0.0.3", "accepted", "exit 0") in ends
    assert [(r["source"], r["limit"]) for r in server.events("refused")] == [("127.0.0.2", "max-pending")]


def test_a_wrong_answer_costs_its_source_tokens(exe, tmp_path):
    server = Server(exe, tmp_path, "--pow-difficulty", "20", "--rate-per-source", "6")
    try:
        with server.connect("127.0.0.2") as sock:
            read_until(sock, PROMPT)
            sock.sendall(b"s.AAAB\n")
            assert read_all(sock) == b"Proof of work: wrong answer.\n"
        # One token for the connection and 4 for the wrong answer: one left.
        with server.connect("127.0.0.2") as sock:
            assert read_until(sock, PROMPT).endswith(PROMPT)
        with server.connect("127.0.0.2") as sock:
            assert read_all(sock).startswith(b"Refused: too many new connections from your address")
    finally:
        server.stop()


def test_admission_is_decided_by_a_valid_answer_and_refuses_as_usual(exe, tmp_path):
    server = Server(exe, tmp_path, "--pow-difficulty", "20", "--max-per-source", "1")
    try:
        first, second = server.connect("127.0.0.2"), server.connect("127.0.0.2")
        with first, second:
            # Both owe their work at once: owing holds no game slot.
            banners = [read_until(sock, PROMPT) for sock in (first, second)]
            first.sendall(proof_of_work.solve(challenge_of(banners[0])).encode() + b"\n")
            assert read_until(first, MENU).endswith(MENU)
            second.sendall(proof_of_work.solve(challenge_of(banners[1])).encode() + b"\n")
            assert read_all(second) == (b"Refused: too many games from your address at once "
                                        b"(max-per-source); try again when one of them has ended.\n")
    finally:
        server.stop()
    assert [(r["source"], r["limit"]) for r in server.events("refused")] == [("127.0.0.2", "max-per-source")]
