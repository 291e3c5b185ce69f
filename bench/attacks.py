#!/usr/bin/env python3
"""What the attacks in tests/attacks cost another player, and the front.

For each attack, replayed from loopback addresses against a live front: the
connect-to-menu time of other players who arrive while it runs (p50, p99,
each from an address of its own; with the proof of work on, the player's own
solving is left out, and the time to the prompt is given as well), and the
CPU the front spent (its own process, the proof-of-work thread included)
over the same window. A baseline without an attack comes first.

  idle-menu      13 sources x 8 connections idle at the menu (default front)
  idle-owing     13 sources x 8 connections owing their work (--pow-difficulty 1500)
  wrong-answers  rounds of 96 random answers at once from 12 sources (1500)
  reset-flood    one address connecting and resetting as fast as it can
  flood-cost     the same flood against the front and against the least a TCP
                 server can do (bench/accept_floor.c: accept, close), in
                 turn: CPU per refused connection, each, and their ratio

Usage: bench/attacks.py [--exe build/rcbc-challenge] [--players 40] [--rounds 3] [attack ...]
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/attacks"))
from hostile import (ResetFlood, close_all, first_prompt, hold, player,  # noqa: E402
                     read_until, sources, wrong_answers)
from front import Server, cpu_seconds, free_port, front_cpu_seconds  # noqa: E402

FLOOR_SOURCE = pathlib.Path(__file__).with_name("accept_floor.c")

def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def report(name, samples, cpu, wall, extra=""):
    times = [s for s, got in samples if got]
    missed = sum(not got for _, got in samples)
    spread = (f"p50 {1e3 * statistics.median(times):.1f} ms, p99 {1e3 * percentile(times, 0.99):.1f} ms"
              if times else "none got in")
    line = (f"{name}: {len(times)} of {len(samples)} players got it; {spread}; "
            f"front CPU {cpu:.2f} s over {wall:.1f} s ({100 * cpu / wall:.0f}%)")
    print(line + (f"; {extra}" if extra else "") + (f"; {missed} missed" if missed else ""),
          flush=True)


class Window:
    """CPU and wall time of the front's processes over a stretch of the run."""

    def __init__(self, server):
        self.server = server
        self.cpu, self.wall = front_cpu_seconds(server), time.perf_counter()

    def end(self):
        return front_cpu_seconds(self.server) - self.cpu, time.perf_counter() - self.wall


def front(exe, *options):
    return Server(exe, pathlib.Path(tempfile.mkdtemp(prefix="rcbc-attacks-")), *options)


def players(port, count, work=False, first=100):
    return [player(port, f"127.{first}.{i % 250 + 1}.2", work) for i in range(count)]


def baseline(exe, count):
    server = front(exe)
    window = Window(server)
    samples = players(server.port, count)
    report("baseline (connect to menu)", samples, *window.end())
    server.stop()
    server = front(exe, "--pow-difficulty", "1500")
    window = Window(server)
    prompts = [first_prompt(server.port, f"127.101.{i + 1}.2") for i in range(count)]
    report("baseline at 1500 (connect to prompt)", prompts, *window.end())
    server.stop()


def idle(exe, count, mode, options):
    server = front(exe, *options)
    held = hold(server.port, sources(13), 8, mode)
    window = Window(server)
    samples = players(server.port, count, work=bool(options))
    report(f"idle-{mode} (connect to menu, solving left out)", samples, *window.end())
    close_all(held)
    server.stop()


def wrong(exe, count):
    server = front(exe, "--pow-difficulty", "1500")
    prompts, window = [], None
    rounds = max(1, count // 4)
    for round_ in range(rounds):
        # Fresh sources each round: a wrong answer takes 5 tokens of the 60.
        flood = wrong_answers(server.port, sources(12, first=10 + 12 * (round_ % 7)), 8)
        window = window or Window(server)
        for i in range(4):  # while the 96 are being checked (about 0.2 s)
            prompts.append(first_prompt(server.port, f"127.102.{round_ + 1}.{i + 2}"))
            time.sleep(0.02)
        for sock in flood:  # every answer checked before the next round
            read_until(sock, b"\n")
        close_all(flood)
    report(f"wrong-answers ({rounds} rounds of 96 at 1500: connect to prompt, answers in check)",
           prompts, *window.end())
    server.stop()


def reset_flood(exe, count):
    server = front(exe)
    flood = ResetFlood(server.port, "127.0.5.2")
    time.sleep(1)
    window = Window(server)
    samples = players(server.port, count)
    cpu, wall = window.end()
    connections = flood.stop()
    time.sleep(0.5)
    lines = sum(1 for e in server.log()
                if "127.0.5.2" in e.get("peer", "") + e.get("source", ""))
    report("reset-flood (connect to menu)", samples, cpu, wall,
           f"{connections} flood connections, {lines} log lines about them")
    server.stop()


def flood_cpu(port, cpu, seconds=2.0):
    """Floods |port| for |seconds| after a warm-up; gives the server's CPU
    (|cpu|()) and the flooder's, each per connection, and the count."""
    flood = ResetFlood(port, "127.0.5.2")
    time.sleep(0.5)
    server, flooder, made = cpu(), flood.cpu(), flood.count
    time.sleep(seconds)
    server, flooder, made = cpu() - server, flood.cpu() - flooder, flood.count - made
    flood.stop()
    return server / made, flooder / made, made


def flood_cost(exe, rounds):
    directory = tempfile.mkdtemp(prefix="rcbc-floor-")
    floor_exe = f"{directory}/accept_floor"
    subprocess.run(["cc", "-O2", "-o", floor_exe, str(FLOOR_SOURCE)], check=True)
    ratios = []
    for round_ in range(rounds):  # in turn, so that both meet the same machine
        port = free_port()
        floor = subprocess.Popen([floor_exe, str(port)])
        time.sleep(0.2)
        floor_each, floor_flooder, floor_made = flood_cpu(port, lambda: cpu_seconds(floor.pid))
        floor.kill()
        floor.wait()
        server = front(exe)
        front_each, front_flooder, front_made = flood_cpu(server.port, lambda: front_cpu_seconds(server))
        server.stop()
        ratios.append(front_each / floor_each)
        print(f"flood-cost round {round_ + 1}: front {1e6 * front_each:.1f} us a refused connection "
              f"({front_made} made, the flooder's own {1e6 * front_flooder:.1f} us each); "
              f"accept-and-close floor {1e6 * floor_each:.1f} us ({floor_made} made, "
              f"the flooder's own {1e6 * floor_flooder:.1f} us); ratio {ratios[-1]:.2f}", flush=True)
    print(f"flood-cost: front / floor, median of {rounds}: {statistics.median(ratios):.2f} "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=str(ROOT / "build/rcbc-challenge"))
    parser.add_argument("--players", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=3, help="flood-cost's rounds")
    parser.add_argument("attacks", nargs="*",
                        default=["baseline", "idle-menu", "idle-owing", "wrong-answers", "reset-flood",
                                 "flood-cost"])
    args = parser.parse_args()
    runs = {
        "baseline": lambda: baseline(args.exe, args.players),
        "idle-menu": lambda: idle(args.exe, args.players, "menu", []),
        "idle-owing": lambda: idle(args.exe, args.players, "owing", ["--pow-difficulty", "1500"]),
        "wrong-answers": lambda: wrong(args.exe, args.players),
        "reset-flood": lambda: reset_flood(args.exe, args.players),
        "flood-cost": lambda: flood_cost(args.exe, args.rounds),
    }
    for name in args.attacks:
        runs[name]()


if __name__ == "__main__":
    main()
