#!/usr/bin/env python3
"""Full games per second, connect-to-menu latency and the CPU of a game over
loopback, against rcbc-serve (deploy/serve) or the socat chain it replaced,
and the memory a connection costs.

Starts the server on a free loopback port, then runs --games scripted full
games (menu, three queries, Verify) from --clients concurrent clients, each
game on a new connection, each client from its own loopback address (in a /24
of its own) so that the per-source and per-network caps are not what is measured. It reports games per second,
the time from connecting to having the whole first menu (p50, p99) under
that load and, from one client at a time (--unloaded games), unloaded; the
CPU per game of the server process and of every process of the sessions, as
the kernel accounts the processes the server has reaped (/proc's utime,
stime, cutime and cstime of the server: a session's init waits for
everything in its namespace, so nothing escapes); the machine's busy CPU
per game over the same run, less the clients' own (/proc/stat's every core,
all but idle and iowait, minus this script's rusage), which also counts what
no process of the front is charged for: the kernel's workers, interrupts,
and the teardown of namespaces after their last process; and, sampled while the
load runs again for a while, the largest memory of one connection's
processes (for socat: its child, timeout and the service; for rcbc-serve:
the service, with the session's init under namespaces) and of the server's
own process.

With --rounds N the servers are measured in turn N times, in one sitting,
and the median of each is compared: games per second, both CPU figures per
game and the unloaded connect-to-menu p99. The machine-wide figure counts
whatever else runs on the machine meanwhile: take it on a quiet machine.

With `-- --pow-difficulty N` each client solves the proof of work first
(handout/pow.py), so the figures then include the players' solving.

Usage: bench/load.py [--server front|front-no-namespaces|socat|all]
                     [--exe build/rcbc-challenge] [--clients 50] [--games 2000]
                     [--unloaded 200] [--rounds 1] [-- extra options for rcbc-serve]
"""

import argparse
import os
import pathlib
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "handout"))
sys.path.insert(0, str(ROOT / "tests/deploy"))
import pow as proof_of_work  # noqa: E402
from front import END, SCRIPT, free_port, reachable_executable  # noqa: E402
WORD_HEX = b"Tovri".hex()
MENU_END = b"Enter your choice: "
POW_PROMPT = b"Solution? "
# Each server: the script that starts it and its own options.
SERVERS = {
    "socat": (ROOT / "bench/socat_serve.sh", []),
    "front-no-namespaces": (ROOT / "deploy/serve", ["--no-namespaces"]),
    "front": (ROOT / "deploy/serve", []),
}


def process_tree():
    tree = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            tree.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry.name))
    return tree


def comm(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def serving_pid(pid):
    """The process that serves for a front started as |pid|: a confining
    front forks it (named rcbc-server) and only passes signals on to it;
    otherwise the front itself (or socat)."""
    servers = [child for child in process_tree().get(pid, []) if comm(child) == "rcbc-server"]
    return servers[0] if servers else pid


def helper_pids(started, server):
    """The front's processes that are neither the server nor a session's:
    the process started, when it only passes signals on, and the spawner of
    confined sessions' inits, the server's child named rcbc-spawner."""
    # A session's init is the server's child too, and is named rcbc-spawner
    # for the moment between its clone and its own name: the spawner is the
    # one in the server's PID namespace.
    def same_pid_namespace(pid):
        try:
            return os.readlink(f"/proc/{pid}/ns/pid") == os.readlink(f"/proc/{server}/ns/pid")
        except OSError:
            return False
    spawners = [child for child in process_tree().get(server, [])
                if comm(child) == "rcbc-spawner" and same_pid_namespace(child)]
    return ([started] if started != server else []) + spawners


def memory_kib(pid):
    """(RSS, PSS) in KiB of one process, or None once it is gone."""
    try:
        text = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return None
    rss = int(re.search(r"^Rss:\s+(\d+)", text, re.M).group(1))
    pss = int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))
    return rss, pss


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, reaped children's) CPU seconds of |pid| so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(f) for f in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK


def machine_busy_seconds():
    """CPU seconds all cores have spent busy since boot: /proc/stat's every
    field but idle and iowait (guest time is already inside user and nice)."""
    with open("/proc/stat") as stat:
        fields = [int(f) for f in stat.readline().split()[1:9]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields
    return (user + nice + system + irq + softirq + steal) / TICK


def clients_seconds():
    """CPU seconds this script (the clients) and its reaped children have
    used so far."""
    return sum(usage.ru_utime + usage.ru_stime
               for usage in map(resource.getrusage, (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)))


def subtree_memory(tree, root):
    rss = pss = 0
    todo = [root]
    while todo:
        pid = todo.pop()
        todo.extend(tree.get(pid, []))
        m = memory_kib(pid)
        if m:
            rss += m[0]
            pss += m[1]
    return rss, pss


def sample(server_pid, helpers, stop, peaks):
    """Keeps the largest memory of one connection (the subtree of each child
    of the server but the spawner) and of the server process itself."""
    while not stop.is_set():
        tree = process_tree()
        for child in set(tree.get(server_pid, [])) - set(helpers):
            rss, pss = subtree_memory(tree, child)
            peaks["rss"], peaks["pss"] = max(peaks["rss"], rss), max(peaks["pss"], pss)
        own = memory_kib(server_pid)
        if own:
            peaks["server_rss"] = max(peaks["server_rss"], own[0])
        time.sleep(0.05)


def play(port, source, games, failures, latencies):
    for _ in range(games):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=30,
                                      source_address=(source, 0)) as sock:
            data = b""
            while not data.endswith(MENU_END):
                if data.endswith(POW_PROMPT):  # the front asks a proof of work first
                    challenge = re.search(rb"solve (s\.\S+)\n", data).group(1).decode()
                    sock.sendall(proof_of_work.solve(challenge).encode() + b"\n")
                    data = b""
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            latencies.append(time.perf_counter() - start)
            sock.sendall(SCRIPT)
            while chunk := sock.recv(65536):
                data += chunk
        if not data.endswith(END) or data.count(b"MAC: ") != 2:
            failures.append(data[-200:])


def run_clients(port, clients, games_each, failures, latencies):
    threads = [threading.Thread(target=play, args=(port, f"127.2.{i + 1}.1", games_each,
                                                   failures, latencies))
               for i in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def start_server(kind, exe, port, env, extra):
    script, options = SERVERS[kind]
    exe = reachable_executable(exe, options)
    server = subprocess.Popen([str(script), "--port", str(port), "--exe", exe, *options, *extra],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return server
        except OSError:
            if time.monotonic() > deadline or server.poll() is not None:
                sys.exit(f"load: the {kind} server did not start")
            time.sleep(0.05)


def measure(kind, args, extra):
    port = free_port()
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as reward:
        reward.write("flag{load}\n")
        reward.flush()
        os.chmod(reward.name, 0o644)  # sessions run as 65534 under a front run as root
        env = {k: v for k, v in os.environ.items() if not k.startswith("REWARD_TEXT")}
        env["REWARD_TEXT_FILE"] = reward.name
        server = start_server(kind, os.path.abspath(args.exe), port, env, extra)
        # Both scripts exec the server itself: rcbc-serve, or socat.
        server_pid = serving_pid(server.pid)
        helpers = helper_pids(server.pid, server_pid)
        helpers_cpu = lambda: sum(cpu_seconds(pid)[0] for pid in helpers)
        try:
            per_client = args.games // args.clients
            failures, latencies, unloaded = [], [], []
            own_before, reaped_before = cpu_seconds(server_pid)
            helpers_before = helpers_cpu()
            busy_before, clients_before = machine_busy_seconds(), clients_seconds()
            elapsed = run_clients(port, args.clients, per_client, failures, latencies)
            time.sleep(0.5)  # the last sessions reaped
            own_after, reaped_after = cpu_seconds(server_pid)
            helpers_after = helpers_cpu()
            busy_after, clients_after = machine_busy_seconds(), clients_seconds()
            for i in range(args.unloaded):  # each from a /24 of its own: no per-source cap
                play(port, f"127.3.{i % 250 + 1}.1", 1, failures, unloaded)
            peaks = {"rss": 0, "pss": 0, "server_rss": 0}
            stop = threading.Event()
            sampler = threading.Thread(target=sample, args=(server_pid, helpers, stop, peaks))
            sampler.start()
            run_clients(port, args.clients, max(1, per_client // 4), failures, [])
            stop.set()
            sampler.join()
        finally:
            os.killpg(server.pid, signal.SIGTERM if kind == "socat" else signal.SIGINT)
            server.wait()
    games = per_client * args.clients
    own_ms = 1e3 * (own_after - own_before + helpers_after - helpers_before) / games
    reaped_ms = 1e3 * (reaped_after - reaped_before) / games
    machine_ms = 1e3 * ((busy_after - busy_before) - (clients_after - clients_before)) / games
    print(f"{kind}: {games} full games from {args.clients} concurrent clients in {elapsed:.2f} s: "
          f"{games / elapsed:.0f} games/s, {len(failures)} with wrong bytes; connect to menu "
          f"p50 {1e3 * statistics.median(latencies):.1f} ms, "
          f"p99 {1e3 * percentile(latencies, 0.99):.1f} ms")
    if unloaded:
        print(f"{kind}: unloaded, one client: connect to menu "
              f"p50 {1e3 * statistics.median(unloaded):.1f} ms, "
              f"p99 {1e3 * percentile(unloaded, 0.99):.1f} ms")
    print(f"{kind}: CPU per full game: front {own_ms:.2f} ms + the sessions' processes "
          f"{reaped_ms:.2f} ms = {own_ms + reaped_ms:.2f} ms")
    print(f"{kind}: machine-wide busy CPU per full game, less the clients' own: {machine_ms:.2f} ms")
    print(f"{kind}: largest memory of one connection: RSS {peaks['rss']} KiB, PSS {peaks['pss']} KiB; "
          f"server process RSS {peaks['server_rss']} KiB")
    return {"games/s": games / elapsed,
            "CPU per game (front and sessions)": own_ms + reaped_ms,
            "CPU per game (machine-wide)": machine_ms,
            "unloaded connect-to-menu p99": percentile(unloaded, 0.99) if unloaded else None,
            }, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="front",
                        help=f"one of {', '.join(SERVERS)}, several joined by commas, or all")
    parser.add_argument("--exe", default=str(ROOT / "build/rcbc-challenge"))
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--games", type=int, default=2000)
    parser.add_argument("--unloaded", type=int, default=200,
                        help="games from one client at a time, for the unloaded latency")
    parser.add_argument("--rounds", type=int, default=1,
                        help="measure the servers in turn this many times")
    parser.add_argument("extra", nargs="*", help="options passed on to the server")
    args = parser.parse_args()
    kinds = list(SERVERS) if args.server == "all" else args.server.split(",")
    figures, bad = {kind: [] for kind in kinds}, 0
    for _ in range(args.rounds):
        for kind in kinds:
            measured, failures = measure(kind, args, [] if kind == "socat" else args.extra)
            figures[kind].append(measured)
            bad += len(failures)

    def median(kind, name):
        values = [f[name] for f in figures[kind] if f[name] is not None]
        return statistics.median(values) if values else None

    rounds = f" (medians of {args.rounds} rounds)" if args.rounds > 1 else ""
    for base in ("front-no-namespaces", "socat"):
        if base not in figures:
            continue
        for kind in sorted(figures.keys() - {base, "socat"}):
            print(f"{kind} / {base}: {median(kind, 'games/s') / median(base, 'games/s'):.2f} x "
                  f"the games per second{rounds}")
            for name in ("CPU per game (front and sessions)", "CPU per game (machine-wide)",
                         "unloaded connect-to-menu p99"):
                ours, theirs = median(kind, name), median(base, name)
                if ours is not None and theirs:
                    print(f"{kind} / {base}: {ours / theirs:.2f} x the {name}{rounds}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
