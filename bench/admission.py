#!/usr/bin/env python3
"""Whether the front's capacity and refusals tell the truth, measured.

full: --clients players, each playing whole games one at a time (each game
from an address of its own, so that no bucket and no per-source or
per-network cap is in play) for --seconds against a default front pinned to
--cores cores (the last ones this process may use), optionally while
stress-ng keeps every core busy (--stress); reports the games, those with
wrong bytes, the refusals by limit (from the front's log) and the largest
rcbc_live_sessions and rcbc_teardown_sessions seen. With one game at a time
per player, the front never holds more games than there are players.

retry: a client uses up its bucket under --rate-per-source RATE, then waits
as long as each refusal says, for --seconds; reports after how many tries
each of its games came (1: the advice was true).

Usage: bench/admission.py [--exe build/rcbc-challenge] [--seconds 25] [--clients 50] [--cores 2]
                          [--stress] [--rate 6] [full] [retry]
"""

import argparse
import collections
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/deploy"))
from front import END, MENU, Server, first_words, free_port, metrics, pin, play_game, use_up_bucket  # noqa: E402

def gauges(port):
    series = metrics(port)
    # A front older than the teardown gauge counted teardown as live.
    return series["rcbc_live_sessions"], series.get("rcbc_teardown_sessions", 0)


def full(args, folder):
    metrics_port = free_port()
    server = Server(args.exe, folder, "--metrics", f"127.0.0.1:{metrics_port}")
    cores = sorted(os.sched_getaffinity(0))[-args.cores:]
    stress = None
    if args.stress:
        stress = subprocess.Popen(["stress-ng", "--cpu", str(os.cpu_count()), "--timeout",
                                   f"{int(args.seconds) + 60}s", "--quiet"], start_new_session=True)
        time.sleep(1)
    games, wrong, samples, done = [], [], [], threading.Event()

    def client(i, deadline):
        game = 0
        while time.monotonic() < deadline:
            data = play_game(server.port, f"127.{4 + game % 8}.{i + 1}.{game // 8 % 250 + 1}")
            if not data.endswith(END) or data.count(b"MAC: ") != 2:
                wrong.append(data[:100])
            game += 1
        games.append(game)

    def sample():
        while not done.is_set():
            samples.append(gauges(metrics_port))
            time.sleep(0.05)

    try:
        pin(server, cores)
        sampler = threading.Thread(target=sample)
        sampler.start()
        deadline = time.monotonic() + args.seconds
        threads = [threading.Thread(target=client, args=(i, deadline)) for i in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        sampler.join()
    finally:
        done.set()
        if stress:
            os.killpg(stress.pid, signal.SIGKILL)
            stress.wait()
        server.stop()
    refused = collections.Counter()
    for entry in server.log():
        if entry["event"] == "refused":
            refused[entry["limit"]] += entry["count"]
    print(f"full: {args.clients} players one game at a time for {args.seconds:.0f} s on cores "
          f"{','.join(map(str, cores))}{' under stress-ng' if args.stress else ''}: {sum(games)} games, "
          f"{len(wrong)} with wrong bytes; refused {dict(refused) or 'none'}; largest "
          f"rcbc_live_sessions {max(s[0] for s in samples):.0f}, rcbc_teardown_sessions "
          f"{max(s[1] for s in samples):.0f}")
    return not wrong


def retry(args, folder):
    server = Server(args.exe, folder, "--rate-per-source", str(args.rate))
    source = "127.0.7.7"
    runs, tries, told = [], 0, []
    try:
        line = use_up_bucket(server.port, source, args.rate)
        if line is None:
            sys.exit("retry: the client was never refused for its rate")
        deadline = time.monotonic() + args.seconds
        while time.monotonic() < deadline:
            wait = int(re.search(rb"try again in (\d+) s", line).group(1))
            told.append(wait)
            time.sleep(wait)
            line = first_words(server.port, source)
            tries += 1
            if line.endswith(MENU):
                runs.append(tries)
                tries = 0
                line = first_words(server.port, source)  # at once: refused again
            if b"(rate-per-source)" not in line:
                sys.exit(f"retry: not a refusal for the rate: {line!r}")
    finally:
        server.stop()
    print(f"retry: --rate-per-source {args.rate}, waiting as told ({sorted(set(told))} s) for "
          f"{args.seconds:.0f} s: {len(runs)} games, after {runs} tries each; {tries} tries since the last")
    return tries == 0 and all(r == 1 for r in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=str(ROOT / "build/rcbc-challenge"))
    parser.add_argument("--seconds", type=float, default=25)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--stress", action="store_true", help="stress-ng on every core meanwhile")
    parser.add_argument("--rate", type=int, default=6, help="--rate-per-source for retry")
    parser.add_argument("experiments", nargs="*", default=["full", "retry"])
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)
    ok = True
    for name in args.experiments:
        with tempfile.TemporaryDirectory() as folder:
            ok &= {"full": full, "retry": retry}[name](args, pathlib.Path(folder))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
