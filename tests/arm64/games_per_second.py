#!/usr/bin/python3
"""Full games a second against the front on the emulated arm64 machine, with
bench/load.py's clients (each game on a new connection); a sanity figure for
the machine as emulated here, not a measure of arm64 hardware.

Usage: tests/arm64/games_per_second.py PORT [--clients 4] [--games 40]
"""

import argparse
import pathlib
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import load  # noqa: E402  (the project's load generator)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", type=int)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--games", type=int, default=40)
    args = parser.parse_args()
    failures, latencies = [], []
    elapsed = load.run_clients(args.port, args.clients, args.games // args.clients, failures, latencies)
    games = args.games // args.clients * args.clients
    print(f"arm64 machine: {games} full games from {args.clients} concurrent clients in {elapsed:.1f} s: "
          f"{games / elapsed:.1f} games/s; connect to menu p50 "
          f"{1e3 * statistics.median(latencies):.0f} ms; {len(failures)} with wrong bytes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
