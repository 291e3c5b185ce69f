#!/usr/bin/env python3
"""What the front's admission and its idle connections cost, measured.

lock-out: 200 idle connections held from 127.0.0.2 (the front admits
--max-per-source of them and refuses the rest), then 100 players, each from an
address of its own in 127.0.3.0/24, each connecting and reading the whole
first menu; reports how many got it and the connect-to-menu p50 and p99.

memory: --idle idle connections at once (default 1000, with the session caps
raised to fit), then the front's own resident and proportional memory and the
average per live session (all its processes).

Usage: bench/front_limits.py [--exe build/rcbc-challenge] [--idle 1000] [-- extra options]
"""

import argparse
import os
import pathlib
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from load import (free_port, helper_pids, memory_kib, percentile, process_tree,  # noqa: E402
                  serving_pid, subtree_memory)

ROOT = pathlib.Path(__file__).resolve().parents[1]
MENU_END = b"Enter your choice: "


def first_answer(sock):
    data = b""
    while not (data.endswith(MENU_END) or data.startswith(b"Refused") and data.endswith(b"\n")):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class Front:
    def __init__(self, exe, options):
        self.port = free_port()
        self.reward = tempfile.NamedTemporaryFile("w", suffix=".txt")
        self.reward.write("flag{limits}\n")
        self.reward.flush()
        os.chmod(self.reward.name, 0o644)  # sessions run as 65534 under a front run as root
        env = {k: v for k, v in os.environ.items() if not k.startswith("REWARD_TEXT")}
        env["REWARD_TEXT_FILE"] = self.reward.name
        self.proc = subprocess.Popen([str(ROOT / "deploy/serve"), "--port", str(self.port),
                                      "--exe", exe, *options], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        assert self.proc.poll() is None, "the front did not start"
        self.server_pid = serving_pid(self.proc.pid)
        self.helpers = helper_pids(self.proc.pid, self.server_pid)

    def connect(self, source):
        return socket.create_connection(("127.0.0.1", self.port), timeout=30,
                                        source_address=(source, 0))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        self.reward.close()


def lockout(exe, extra):
    front = Front(exe, extra)
    held = [front.connect("127.0.0.2") for _ in range(200)]
    answers = [first_answer(sock) for sock in held]
    admitted = sum(a.endswith(MENU_END) for a in answers)
    latencies, served = [], 0
    for i in range(100):
        start = time.perf_counter()
        with front.connect(f"127.0.3.{i + 1}") as sock:
            served += first_answer(sock).endswith(MENU_END)
            latencies.append(time.perf_counter() - start)
    for sock in held:
        sock.close()
    front.stop()
    print(f"lock-out: 200 held from 127.0.0.2, {admitted} admitted, {200 - admitted} refused; "
          f"{served} of 100 other players got the whole menu, connect to menu "
          f"p50 {1e3 * statistics.median(latencies):.2f} ms, p99 {1e3 * percentile(latencies, 0.99):.2f} ms")


def idle_memory(exe, count, extra):
    front = Front(exe, ["--max-sessions", str(count), "--max-per-source", "0",
                        "--max-per-network", "0", "--rate-per-source", "0", *extra])
    before = memory_kib(front.server_pid)
    held = []
    for i in range(count):
        sock = front.connect(f"127.0.4.{i % 250 + 1}")
        assert first_answer(sock).endswith(MENU_END)
        held.append(sock)
    time.sleep(0.5)
    after = memory_kib(front.server_pid)
    tree = process_tree()
    services = [subtree_memory(tree, pid) for pid in tree.get(front.server_pid, [])
                if pid not in front.helpers]
    for sock in held:
        sock.close()
    helpers = [memory_kib(pid) or (0, 0) for pid in front.helpers]
    front.stop()
    print(f"memory: front's serving process alone RSS {before[0]} KiB, PSS {before[1]} KiB "
          f"(and its other processes, the one started and the spawner of sessions' inits: "
          f"RSS {sum(m[0] for m in helpers)} KiB, PSS {sum(m[1] for m in helpers)} KiB); "
          f"with {count} idle "
          f"connections RSS {after[0]} KiB, PSS {after[1]} KiB "
          f"({(after[0] - before[0]) / count:.1f} KiB RSS per connection)")
    print(f"memory: per live session (its processes: the session's init and the service, "
          f"or the service alone), mean of {len(services)}: "
          f"RSS {statistics.mean(m[0] for m in services):.0f} KiB, "
          f"PSS {statistics.mean(m[1] for m in services):.0f} KiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=str(ROOT / "build/rcbc-challenge"))
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("extra", nargs="*", help="options passed on to the front")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * args.idle)), hard))
    exe = os.path.abspath(args.exe)
    lockout(exe, args.extra)
    idle_memory(exe, args.idle, args.extra)
    return 0


if __name__ == "__main__":
    sys.exit(main())
