#!/usr/bin/env python3
"""Whole-process start-up of rcbc-challenge against a static C program.

Each run starts a program with "4\\n" waiting on its standard input (choose
Exit at the first menu) and both ends on pipes, and lasts from the spawn to
the reaped exit. The reference is bench/menu_reference.c, linked statically
like the service: it prints the same menu, reads one choice and says "Bye!".
Runs alternate between the programs, so that both see the same machine; the
medians of wall time, CPU time (user + system) and minor page faults are
printed, with each program's ratio to the reference. Then, in a few more
runs, the resident memory of each process idle at its first prompt.

--before EXE adds another build of the service (an older commit, say) to the
same alternation, so that a change is measured in one sitting.

Usage: bench/startup.py [--exe build/rcbc-challenge] [--before OLD_EXE] [--runs 200]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

MENU = (b"====================\n1. Help\n2. Generate MAC\n3. Verify\n4. Exit\n"
        b"====================\nEnter your choice: ")
EXPECTED = MENU + b"Bye!\n"
REFERENCE_SOURCE = pathlib.Path(__file__).with_name("menu_reference.c")


def build_reference(directory):
    binary = pathlib.Path(directory) / "menu_reference"
    subprocess.run(["cc", "-O2", "-static", "-o", str(binary), str(REFERENCE_SOURCE)],
                   check=True)
    return str(binary)


def one_run(path, env):
    """Wall seconds, CPU seconds and minor page faults of one game that exits
    at the first menu."""
    out_read, out_write = os.pipe()
    in_read, in_write = os.pipe()
    os.write(in_write, b"4\n")
    actions = [(os.POSIX_SPAWN_DUP2, in_read, 0), (os.POSIX_SPAWN_DUP2, out_write, 1),
               (os.POSIX_SPAWN_CLOSE, out_read), (os.POSIX_SPAWN_CLOSE, in_write)]
    start = time.perf_counter()
    pid = os.posix_spawn(path, [path], env, file_actions=actions)
    os.close(out_write)
    os.close(in_read)
    os.close(in_write)
    got = b""
    while chunk := os.read(out_read, 4096):
        got += chunk
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(out_read)
    if got != EXPECTED or os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{path}: status {status}, output {got!r}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_minflt


def rss_at_prompt(path, env):
    """Resident memory (KiB) of a program waiting at its first prompt."""
    out_read, out_write = os.pipe()
    in_read, in_write = os.pipe()
    actions = [(os.POSIX_SPAWN_DUP2, in_read, 0), (os.POSIX_SPAWN_DUP2, out_write, 1),
               (os.POSIX_SPAWN_CLOSE, out_read), (os.POSIX_SPAWN_CLOSE, in_write)]
    pid = os.posix_spawn(path, [path], env, file_actions=actions)
    os.close(out_write)
    os.close(in_read)
    got = b""
    while len(got) < len(MENU) and (chunk := os.read(out_read, 4096)):
        got += chunk
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
    os.write(in_write, b"4\n")
    os.close(in_write)
    os.waitpid(pid, 0)
    os.close(out_read)
    return rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default="build/rcbc-challenge")
    parser.add_argument("--before", help="another build of the service to run in turn with it")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--rss-runs", type=int, default=20)
    args = parser.parse_args()
    env = dict(os.environ, REWARD_TEXT="flag{startup}")
    env.pop("REWARD_TEXT_FILE", None)
    env.pop("RCBC_EVENTS_FD", None)
    with tempfile.TemporaryDirectory() as tmp:
        programs = {"C reference": build_reference(tmp), "service": os.path.abspath(args.exe)}
        if args.before:
            programs["service before"] = os.path.abspath(args.before)
        samples = {name: [] for name in programs}
        for _ in range(args.runs):
            for name, path in programs.items():
                samples[name].append(one_run(path, env))
        rss = {name: statistics.median(rss_at_prompt(path, env) for _ in range(args.rss_runs))
               for name, path in programs.items()}
    medians = {name: [statistics.median(column) for column in zip(*runs)]
               for name, runs in samples.items()}
    base = medians["C reference"]
    print(f"exec to exit with input '4', medians of {args.runs} alternating runs")
    print(f"{'program':<16}{'wall ms':>9}{'ratio':>7}{'cpu ms':>9}{'ratio':>7}"
          f"{'faults':>8}{'idle RSS KiB':>14}")
    for name, (wall, cpu, faults) in medians.items():
        print(f"{name:<16}{wall * 1e3:>9.3f}{wall / base[0]:>7.2f}{cpu * 1e3:>9.3f}"
              f"{cpu / base[1] if base[1] else float('nan'):>7.2f}{faults:>8.0f}{rss[name]:>14.0f}")


if __name__ == "__main__":
    main()
