"""Wrong proof-of-work answers cost a full check each; sent by the hundred at
once they must not hold up another player's prompt or game."""

from front import Server, assert_quiet, quiet_cpu, read_until
from hostile import close_all, first_prompt, player, sources, wrong_answers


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
