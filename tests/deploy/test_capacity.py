"""What the front's capacity and refusals say is true: a slot is a game, so
players playing one game at a time on a front pinned to two busy cores are
never refused as full; a client that waits as long as a refusal says gets in
on its next try; and the counts of one run (session numbers, the stop line,
the metrics) agree with its session and refused lines."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from front import (END, MENU, ROOT, Server, first_words, free_port, metrics, pin, play_game,
                   use_up_bucket, wait_for)

RETRY = re.compile(rb"try again in (\d+) s\.\n$")


def total(series, family):
    return sum(v for k, v in series.items() if k == family or k.startswith(family + "{"))


class Stress:
    """stress-ng keeping every core busy, for at most |seconds|. Busy cores
    are what hold a session's teardown up (the kernel's workers, grace
    periods that wait for every core), whatever their work's priority: at
    nice 19 it still does, and leaves their time to the tests beside it."""

    def __init__(self, seconds):
        self.proc = subprocess.Popen(["nice", "-n", "19", "stress-ng", "--cpu", str(os.cpu_count()),
                                      "--timeout", f"{seconds}s", "--quiet"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        time.sleep(1)  # its workers started

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)


CLIENTS = 50
PLAYING_SECONDS = 15


@pytest.mark.skipif(shutil.which("stress-ng") is None,
                    reason="stress-ng is missing: scripts/setup.sh installs it")
def test_players_one_game_at_a_time_on_two_busy_cores_are_never_refused_as_full(exe, tmp_path):
    cores = sorted(os.sched_getaffinity(0))[-2:]
    metrics_port = free_port()
    server = Server(exe, tmp_path, "--metrics", f"127.0.0.1:{metrics_port}")  # --max-sessions 100
    stress = Stress(PLAYING_SECONDS + 120)
    wrong, games, samples, done = [], [], [], threading.Event()

    def client(i, deadline):
        game = 0
        while time.monotonic() < deadline:
            # Each game from an address of its own, each client in networks
            # of its own: no bucket and no per-source or per-network cap is
            # what is measured, only how many games the front holds.
            data = play_game(server.port, f"127.{4 + game % 8}.{i + 1}.{game // 8 % 250 + 1}")
            if not data.endswith(END) or data.count(b"MAC: ") != 2:
                wrong.append(data[-120:])
            game += 1
        games.append(game)

    def sample():
        while not done.is_set():
            series = metrics(metrics_port)
            samples.append((series["rcbc_live_sessions"], series.get("rcbc_teardown_sessions", 0)))
            time.sleep(0.05)

    try:
        pin(server, cores)
        sampler = threading.Thread(target=sample)
        sampler.start()
        deadline = time.monotonic() + PLAYING_SECONDS
        threads = [threading.Thread(target=client, args=(i, deadline)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        sampler.join()
        # bench/load.py's own round on the same two cores, the machine still
        # busy: every game byte for byte.
        bench = subprocess.run(
            ["taskset", "-c", ",".join(map(str, cores)), sys.executable, str(ROOT / "bench/load.py"),
             "--server", "front", "--exe", exe, "--clients", str(CLIENTS), "--games", "2000",
             "--unloaded", "20"], capture_output=True, text=True, timeout=300)
    finally:
        done.set()
        stress.stop()
        server.stop()
    refused = [e for e in server.log() if e["event"] == "refused"]
    assert not wrong and not refused, (len(wrong), wrong[:3], refused[:5])
    live = max(s[0] for s in samples)
    # Never more games than players (and the odd one whose connection has
    # closed while its service is still on its way out), far below the cap.
    assert live <= CLIENTS + 5, (live, samples[-20:])
    print(f"{sum(games)} games: largest live {live:.0f}, largest in teardown "
          f"{max(s[1] for s in samples):.0f} over {len(samples)} samples")
    assert bench.returncode == 0 and "2000 full games" in bench.stdout and \
        " 0 with wrong bytes" in bench.stdout, bench.stdout[-3000:] + bench.stderr[-2000:]


@pytest.mark.parametrize("rate, rounds", [(60, 4), (12, 2)])
def test_a_client_that_waits_as_long_as_it_is_told_gets_in_on_its_next_try(exe, tmp_path, rate, rounds):
    server = Server(exe, tmp_path, "--rate-per-source", str(rate))
    try:
        source = "127.0.7.7"
        line = use_up_bucket(server.port, source, rate)
        assert line, f"{source} was never refused for its rate"
        told = []
        for _ in range(rounds):
            seconds = int(RETRY.search(line).group(1))
            told.append(seconds)
            time.sleep(seconds)
            assert first_words(server.port, source).endswith(MENU), (told, line)
            # At once again: its bucket is empty, and it is told how long.
            line = first_words(server.port, source)
            assert b"(rate-per-source)" in line, line
        # A token comes every 60/rate s, and each refusal has cost one too.
        assert all(0 < s <= 2 * 60 // rate + 1 for s in told), told
    finally:
        server.stop()


def test_the_counts_of_one_run_agree(exe, tmp_path):
    metrics_port = free_port()
    server = Server(exe, tmp_path, "--max-sessions", "3", "--max-per-source", "1", "--rate-per-source", "10",
                    "--reserved-for", "127.0.0.1", "--metrics", f"127.0.0.1:{metrics_port}")
    try:
        # Games, and between them refusals by three limits.
        for i in range(4):
            assert play_game(server.port, f"127.0.8.{i + 1}").endswith(END)
        held = [server.connect("127.0.9.1")]
        wait_for(lambda: len(server.services()) == 1, 10)
        assert b"(max-per-source)" in first_words(server.port, "127.0.9.1")
        held += [server.connect("127.0.9.2"), server.connect("127.0.9.3")]
        wait_for(lambda: len(server.services()) == 3, 10)
        assert b"(max-sessions)" in first_words(server.port, "127.0.9.4")
        assert play_game(server.port, "127.0.0.1").endswith(END)  # reserved, beyond the cap
        for sock in held:
            sock.close()
        assert use_up_bucket(server.port, "127.0.9.5", 10)
        assert play_game(server.port, "127.0.8.9").endswith(END)
        assert wait_for(lambda: metrics(metrics_port)["rcbc_live_sessions"] == 0 and
                        metrics(metrics_port)["rcbc_teardown_sessions"] == 0, 20), metrics(metrics_port)
        series = metrics(metrics_port)
        server.signal(signal.SIGTERM)
        assert server.proc.wait(timeout=20) == 0
    finally:
        server.stop()
    log = server.log()
    sessions = [e for e in log if e["event"] == "session"]
    refused = sum(e["count"] for e in log if e["event"] == "refused")
    stop = [e for e in log if e["event"] == "stop"]
    # Numbered from 1 without a gap: refusals take no number.
    assert sorted(e["session"] for e in sessions) == list(range(1, len(sessions) + 1))
    assert refused >= 3 and len(sessions) >= 4 + 3 + 1 + 1 + 1
    assert stop == [{**stop[0], "sessions": len(sessions), "refused": refused}]
    played = total(series, "rcbc_sessions_total") + total(series, "rcbc_reserved_sessions_total")
    assert played == len(sessions)
    assert total(series, "rcbc_refusals_total") == refused
    by_limit = {}
    for e in log:
        if e["event"] == "refused":
            by_limit[e["limit"]] = by_limit.get(e["limit"], 0) + e["count"]
    assert set(by_limit) == {"max-per-source", "max-sessions", "rate-per-source"}
    for limit, count in by_limit.items():
        assert series[f'rcbc_refusals_total{{limit="{limit}"}}'] == count
