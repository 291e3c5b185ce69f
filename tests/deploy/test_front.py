"""The hosting front's own duties: admission, refusals, drain and failing fast."""

import os
import re
import signal
import socket
import subprocess

import pytest

from front import MENU, MESSAGE, ROOT, WORD_HEX, Server, free_port, read_all, serve_env, wait_for

REFUSAL = re.compile(rb"Refused: [^\n]*\((max-sessions|max-per-source|rate-per-source)\)[^\n]*\n")
PREEMPTED = (b"Ended: the server is full and your address holds more games than others "
             b"(max-sessions); try again in 10 s.\n")


def read_until(sock, end):
    data = b""
    while not data.endswith(end):
        chunk = sock.recv(4096)
        assert chunk, data
        data += chunk
    return data


def first_answer(sock):
    """Reads until the whole menu or a refusal has arrived."""
    data = b""
    while not (data.endswith(MENU) or data.endswith(b"\n") and data.startswith(b"Refused")):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def test_one_address_cannot_lock_others_out(exe, tmp_path):
    server = Server(exe, tmp_path)  # the defaults organisers get
    held = []
    try:
        held = [server.connect("127.0.0.2") for _ in range(200)]
        answers = [first_answer(sock) for sock in held]
        assert answers.count(MENU) == 8
        assert all(a == MENU or REFUSAL.fullmatch(a) for a in answers)
        with server.connect("127.0.0.3") as player:
            assert first_answer(player) == MENU
            assert len(server.services()) == 9  # the held 8 and this player's: none refused got one
    finally:
        for sock in held:
            sock.close()
        server.stop()
    games = [g for g in server.events("session") if g["peer"].startswith("127.0.0.2:")]
    assert [g["admission"] for g in games] == ["accepted"] * 8
    # Refusals are counted in summaries, never one line per connection.
    refused = [r for r in server.events("refused") if r["source"] == "127.0.0.2"]
    assert {r["limit"] for r in refused} == {"max-per-source", "rate-per-source"}
    assert sum(r["count"] for r in refused) == 192
    assert len(refused) < 10


@pytest.mark.parametrize("options, sources, limit, line", [
    (["--max-per-source", "1"], ["127.0.0.2", "127.0.0.2"], "max-per-source",
     b"Refused: too many games from your address at once (max-per-source); "
     b"try again when one of them has ended.\n"),
    # A token every 30 s, and the refused connection has taken one too.
    (["--rate-per-source", "2"], ["127.0.0.2", "127.0.0.2", "127.0.0.2"], "rate-per-source",
     b"Refused: too many new connections from your address (rate-per-source); "
     b"try again in 60 s.\n"),
    (["--max-sessions", "1"], ["127.0.0.2", "127.0.0.3"], "max-sessions",
     b"Refused: the server is full (max-sessions); try again in 10 s.\n"),
    (["--max-per-network", "1"], ["127.0.0.2", "127.0.0.3"], "max-per-network",
     b"Refused: too many games from your network at once (max-per-network); "
     b"try again when one of them has ended.\n"),
])
def test_each_limit_refuses_with_its_line_and_no_process(exe, tmp_path, options, sources, limit,
                                                         line):
    server = Server(exe, tmp_path, *options)
    try:
        admitted = [server.connect(source) for source in sources[:-1]]
        for sock in admitted:
            assert first_answer(sock) == MENU
        with server.connect(sources[-1]) as refused:
            # Input sent ahead must not turn the close into a reset.
            refused.sendall(f"2 {WORD_HEX}\n".encode() * 1000)
            assert read_all(refused) == line
        assert len(server.services()) == len(admitted)
        for sock in admitted:
            sock.close()
    finally:
        server.stop()
    assert all(g["admission"] == "accepted" for g in server.events("session"))
    assert [(r["source"], r["limit"], r["count"]) for r in server.events("refused")] == \
        [(sources[-1], limit, 1)]


def test_when_full_the_heaviest_source_gives_up_its_quietest_game(exe, tmp_path):
    server = Server(exe, tmp_path, "--max-sessions", "3")
    hog = []
    try:
        for _ in range(3):
            hog.append(server.connect("127.0.0.2"))
            assert first_answer(hog[-1]) == MENU
        for sock in hog[1:]:  # the first stays quiet longest
            sock.sendall(b"1\n")
            read_until(sock, MENU)
        with server.connect("127.0.0.3") as newcomer:
            assert first_answer(newcomer) == MENU
            assert read_all(hog[0]) == PREEMPTED
            # 2 and 1 now: neither holds two more than the other, so the
            # hog's next attempt is refused, and takes nothing back.
            with server.connect("127.0.0.2") as again:
                assert read_all(again) == b"Refused: the server is full (max-sessions); try again in 10 s.\n"
            newcomer.sendall(b"4\n")
            assert read_all(newcomer) == b"Bye!\n"

        def ends():
            return {g["peer"].split(":")[0] + " " + g["end"] for g in server.events("session")}
        assert wait_for(lambda: {"127.0.0.2 preempted", "127.0.0.3 exit 0"} <= ends(), 10), ends()
    finally:
        for sock in hog:
            sock.close()
        server.stop()


def test_a_reserved_address_gets_in_when_full_and_takes_nothing_from_players(exe, tmp_path):
    server = Server(exe, tmp_path, "--max-sessions", "1", "--max-per-source", "1",
                    "--reserved-for", "127.0.0.1")
    try:
        with server.connect("127.0.0.2") as player:
            assert first_answer(player) == MENU
            checks = [server.connect("127.0.0.1") for _ in range(3)]
            assert [first_answer(c) for c in checks[:2]] == [MENU, MENU]  # the 2 reserved slots
            assert read_all(checks[2]) == b"Refused: the server is full (max-sessions); try again in 10 s.\n"
            for sock in checks:
                sock.close()
            player.sendall(b"4\n")
            assert read_all(player) == b"Bye!\n"  # never preempted by a reserved address
    finally:
        server.stop()
    games = server.sessions(3)
    assert sorted((g["peer"].split(":")[0], g.get("reserved", False)) for g in games) == [
        ("127.0.0.1", True), ("127.0.0.1", True), ("127.0.0.2", False)]


def test_a_replayed_message_is_logged_as_a_replay(server):
    with server.connect() as sock:
        sock.sendall(f"2 {WORD_HEX}\n3 {WORD_HEX}\n".encode())
        assert read_all(sock).endswith(MESSAGE + b"Sorry.\n")
    game = server.sessions(1)[0]
    assert (game["queries"], game["macs"], game["verdict"], game["end"]) == (1, 1, "replay", "exit 0")


def test_drain_lets_live_games_finish_and_refuses_new_ones(exe, tmp_path):
    server = Server(exe, tmp_path)
    with server.connect() as player:
        player.sendall(f"2 {WORD_HEX}\n".encode())
        assert b"MAC: " in read_until(player, b"\n" + MENU)
        server.signal(signal.SIGTERM)
        assert wait_for(lambda: server.events("drain"), 5)
        [drain] = server.events("drain")
        assert (drain["live"], drain["closing"], drain["pending_ended"]) == (1, 0, 0)
        with pytest.raises(ConnectionRefusedError):
            server.connect()
        assert server.proc.poll() is None  # still serving the live game
        player.sendall(b"3 00 0011223344556677\n")
        assert read_all(player).endswith(b"Verification failed.\n")
    assert server.proc.wait(timeout=10) == 0
    game = server.sessions(1)[0]
    assert (game["verdict"], game["end"]) == ("failed", "exit 0")
    assert server.events("stop")[0]["reason"] == "drained"


@pytest.mark.parametrize("signals", [[signal.SIGINT], [signal.SIGTERM, signal.SIGTERM]])
def test_an_interrupt_or_a_second_term_ends_live_games_at_once(exe, tmp_path, signals):
    server = Server(exe, tmp_path)
    with server.connect() as player:
        assert first_answer(player) == MENU
        for sig in signals:
            server.signal(sig)
            wait_for(lambda: server.events("drain"), 5)
        assert read_all(player) == b""
    assert server.proc.wait(timeout=10) == 0
    assert server.sessions(1)[0]["end"] == "drain"
    assert server.events("stop")[0]["reason"] == "interrupted"
    assert not server.services()


def busy_port():
    listener = socket.create_server(("127.0.0.1", 0))
    return listener, str(listener.getsockname()[1])


@pytest.mark.parametrize("case, fragment", [
    ("missing executable", "is missing"),
    ("executable that cannot run", "cannot execute"),
    ("no reward file", "set REWARD_TEXT_FILE"),
    ("missing reward file", f"that uid {os.geteuid()} (this front's user) can read"),
    ("reward file that is a folder", "the service cannot start: rcbc-challenge: cannot read"),
    ("port in use", "cannot listen on 127.0.0.1 port"),
])
def test_a_server_that_cannot_serve_fails_before_listening(exe, tmp_path, case, fragment):
    reward = tmp_path / "reward.txt"
    reward.write_text("flag{x}\n")
    env = serve_env(reward)
    args = [str(ROOT / "deploy/serve"), "--exe", exe, "--port", str(free_port())]
    listener = None
    if case == "missing executable":
        args[2] = str(tmp_path / "nowhere")
    elif case == "executable that cannot run":
        (tmp_path / "junk").write_text("not a program\n")
        os.chmod(tmp_path / "junk", 0o755)
        args[2] = str(tmp_path / "junk")
    elif case == "no reward file":
        del env["REWARD_TEXT_FILE"]
    elif case == "missing reward file":
        env["REWARD_TEXT_FILE"] = str(tmp_path / "nothing")
    elif case == "reward file that is a folder":
        env["REWARD_TEXT_FILE"] = str(tmp_path)
    else:
        listener, args[4] = busy_port()
    with listener or socket.socket():
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=20)
    assert done.returncode == 1
    assert done.stdout == ""  # no start line: it never listened
    assert done.stderr.count("\n") == 1 and fragment in done.stderr, done.stderr


def test_a_dual_stack_front_serves_and_logs_both_families(exe, tmp_path):
    server = Server(exe, tmp_path, "--address", "::")
    try:
        for host in ("::1", "127.0.0.1"):
            with socket.create_connection((host, server.port), timeout=10) as sock:
                sock.sendall(b"4\n")
                assert read_all(sock).endswith(b"Bye!\n")
    finally:
        server.stop()
    peers = sorted(g["peer"].rsplit(":", 1)[0] for g in server.sessions(2))
    assert peers == ["127.0.0.1", "[::1]"]


def test_connections_waiting_for_a_balancers_header_are_pending_capped_and_drained(exe, tmp_path):
    server = Server(exe, tmp_path, "--proxy-from", "127.0.0.5", "--max-pending", "2")
    waiting = [server.connect("127.0.0.5") for _ in range(2)]
    try:
        with server.connect("127.0.0.5") as third:
            assert read_all(third) == (b"Refused: too many connections are waiting to start "
                                       b"(max-pending); try again in 10 s.\n")
        server.signal(signal.SIGTERM)
        for sock in waiting:  # at once, not after the header's 5 s
            sock.settimeout(3)
            assert read_all(sock) == b""
    finally:
        for sock in waiting:
            sock.close()
    assert server.proc.wait(timeout=10) == 0
    assert [(g["admission"], g["end"]) for g in server.events("session")] == [("pending", "drain")] * 2
    assert server.events("drain")[0]["pending_ended"] == 2
