#!/usr/bin/env python3
"""Full games per second and connect-to-menu latency over loopback, against
rcbc-serve (deploy/serve) or the socat chain it replaced, and the memory a
connection costs.

Starts the server on a free loopback port, then runs --games scripted full
games (menu, three queries, Verify) from --clients concurrent clients, each
game on a new connection, each client from its own loopback address (in a /24 of its own) so that
the per-source and per-network caps are not what is measured. It reports games per second,
the time from connecting to having the whole first menu (p50, p99), and,
sampled while the load runs again for a while, the largest memory of one
connection's processes (for socat: its child, timeout and the service; for
rcbc-serve: the service, with bubblewrap's two processes under namespaces)
and of the server's own process.

With `-- --pow-difficulty N` each client solves the proof of work first
(handout/pow.py), so the figures then include the players' solving.

Usage: bench/load.py [--server front|front-no-namespaces|socat|all]
                     [--exe build/rcbc-challenge] [--clients 50] [--games 2000]
                     [-- extra options for rcbc-serve]
"""

import argparse
import os
import pathlib
import re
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
import pow as proof_of_work  # noqa: E402
WORD_HEX = b"Tovri".hex()
SCRIPT = f"2 {WORD_HEX}\n2 00\n2 00{WORD_HEX}\n3 {WORD_HEX}ff 0011223344556677\n".encode()
MENU_END = b"Enter your choice: "
END = b"Verification failed.\n"
POW_PROMPT = b"Solution? "
# Each server: the script that starts it and its own options.
SERVERS = {
    "socat": (ROOT / "bench/socat_serve.sh", []),
    "front-no-namespaces": (ROOT / "deploy/serve", ["--no-namespaces"]),
    "front": (ROOT / "deploy/serve", []),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def memory_kib(pid):
    """(RSS, PSS) in KiB of one process, or None once it is gone."""
    try:
        text = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return None
    rss = int(re.search(r"^Rss:\s+(\d+)", text, re.M).group(1))
    pss = int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))
    return rss, pss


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


def sample(server_pid, stop, peaks):
    """Keeps the largest memory of one connection (the subtree of each child
    of the server) and of the server process itself."""
    while not stop.is_set():
        tree = process_tree()
        for child in tree.get(server_pid, []):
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
        env = {k: v for k, v in os.environ.items() if not k.startswith("REWARD_TEXT")}
        env["REWARD_TEXT_FILE"] = reward.name
        server = start_server(kind, os.path.abspath(args.exe), port, env, extra)
        # Both scripts exec the server itself: rcbc-serve, or socat.
        server_pid = server.pid
        try:
            per_client = args.games // args.clients
            failures, latencies = [], []
            elapsed = run_clients(port, args.clients, per_client, failures, latencies)
            peaks = {"rss": 0, "pss": 0, "server_rss": 0}
            stop = threading.Event()
            sampler = threading.Thread(target=sample, args=(server_pid, stop, peaks))
            sampler.start()
            run_clients(port, args.clients, max(1, per_client // 4), failures, [])
            stop.set()
            sampler.join()
        finally:
            os.killpg(server.pid, signal.SIGTERM if kind == "socat" else signal.SIGINT)
            server.wait()
    games = per_client * args.clients
    print(f"{kind}: {games} full games from {args.clients} concurrent clients in {elapsed:.2f} s: "
          f"{games / elapsed:.0f} games/s, {len(failures)} with wrong bytes; connect to menu "
          f"p50 {1e3 * statistics.median(latencies):.1f} ms, "
          f"p99 {1e3 * percentile(latencies, 0.99):.1f} ms")
    print(f"{kind}: largest memory of one connection: RSS {peaks['rss']} KiB, PSS {peaks['pss']} KiB; "
          f"server process RSS {peaks['server_rss']} KiB")
    return games / elapsed, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", choices=[*SERVERS, "all"], default="front")
    parser.add_argument("--exe", default=str(ROOT / "build/rcbc-challenge"))
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--games", type=int, default=2000)
    parser.add_argument("extra", nargs="*", help="options passed on to the server")
    args = parser.parse_args()
    kinds = list(SERVERS) if args.server == "all" else [args.server]
    rates, bad = {}, 0
    for kind in kinds:
        rates[kind], failures = measure(kind, args, [] if kind == "socat" else args.extra)
        bad += len(failures)
    if "socat" in rates:
        for kind in rates.keys() - {"socat"}:
            print(f"{kind} / socat: {rates[kind] / rates['socat']:.2f} x the games per second")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
