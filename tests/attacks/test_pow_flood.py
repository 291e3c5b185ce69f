"""Wrong proof-of-work answers cost a full check each; sent by the hundred at
once they must not hold up another player's prompt or game. Where the
organiser asks for it, a flood raises the work, and it comes back down."""

from front import MENU, Server, assert_quiet, quiet_cpu, read_until, wait_for
from hostile import (PROMPT, challenge_of, close_all, connect, first_prompt, hold, player,
                     proof_of_work, sources, wrong_answers)


def test_96_wrong_answers_at_1500_leave_another_player_their_prompt_and_game(exe, tmp_path):
    server = Server(exe, tmp_path, "--pow-difficulty", "1500")
    flood = []
    idle = quiet_cpu(server)
    try:
        flood = wrong_answers(server.port, sources(12), 8)
        assert len(flood) == 96
        seconds, got = first_prompt(server.port, "127.99.0.2")
        assert got and seconds < 1.0
        _, got = player(server.port, "127.99.0.3", work=True)
        assert got
        for sock in flood:
            assert read_until(sock, b"\n", None) == b"Proof of work: wrong answer.\n"
        # Every answer checked, the 96 connections held cost nothing more.
        assert_quiet(server, idle, "96 wrong answers refused and held")
    finally:
        close_all(flood)
        server.stop()
    # Each wrong answer was checked and cost its source: 1 + 4 tokens each,
    # 8 answers = 40 of the 60 a source has.
    ends = [g["end"] for g in server.events("session")]
    assert ends.count("pow-wrong") == 96


def test_under_a_flood_the_rule_raises_the_work_players_who_solve_get_in_and_it_comes_back(exe, tmp_path):
    server = Server(exe, tmp_path, "--pow-difficulty", "20", "--pow-auto-max", "320",
                    "--pow-auto-above", "30", "--pow-auto-quiet", "2")
    flood = []
    try:
        assert server.events("start")[0]["pow_auto"] == "max 320, above 30, quiet 2 s"
        early = connect(server.port, "127.99.0.4")
        flood.append(early)
        asked_early = challenge_of(read_until(early, PROMPT, None))
        # 64 connections that take a challenge and never answer it.
        flood += hold(server.port, sources(8), 8, "owing")
        raised = lambda: [e["rounds"] for e in server.events("pow-difficulty") if e["cause"] == "raised"]
        assert wait_for(lambda: raised() == [40, 80, 160, 320], 15), raised()
        # A player who solves still gets in, at the ceiling; one of the
        # flood's connections that answers after all, at what it was asked.
        with connect(server.port, "127.99.0.5") as sock:
            banner = read_until(sock, PROMPT, None)
            challenge = challenge_of(banner)
            assert proof_of_work.parse_challenge(challenge)[0] == 320
            sock.sendall(proof_of_work.solve(challenge).encode() + b"\n")
            assert read_until(sock, MENU, None).endswith(MENU)
            sock.sendall(b"4\n")
        early.sendall(proof_of_work.solve(asked_early).encode() + b"\n")
        assert read_until(early, MENU, None).endswith(MENU)
    finally:
        close_all(flood)
    try:
        # Quiet again: a step down every 2 s, to the organiser's 20.
        lowered = lambda: [e["rounds"] for e in server.events("pow-difficulty") if e["cause"] == "lowered"]
        assert wait_for(lambda: lowered() == [160, 80, 40, 20], 20), lowered()
        with connect(server.port, "127.99.0.6") as sock:
            assert proof_of_work.parse_challenge(challenge_of(read_until(sock, PROMPT, None)))[0] == 20
    finally:
        server.stop()
    changes = server.events("pow-difficulty")
    assert all(e["pressure"] > 30 for e in changes if e["cause"] == "raised")
    assert all(e["pressure"] <= 30 for e in changes if e["cause"] == "lowered")
