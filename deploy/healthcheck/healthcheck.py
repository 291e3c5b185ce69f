#!/usr/bin/python3
"""Plays solve/solve.py against the service every period and answers
GET /healthz: 200 "ok" while the latest game was won and is recent, 400 "err"
otherwise (before the first game, after a failed one, or when games have
stopped finishing). GET /metrics gives its own series in Prometheus's text
format: checks, wins, failures by kind, the last win's time, how long checks
take, and what /healthz answers now.

  healthcheck.py [--host 127.0.0.1] [--port 1337] [--period 30] [--bound 20]
                 [--listen-port 45281] [--pow-bypass-key PRIVATE.pem]

With --pow-bypass-key, the solver answers the front's proof of work with a
pass signed by that key (the front's --pow-bypass-key holds its public half),
so the check needs no address of its own in the front's --reserved-for and
may run anywhere, behind any NAT.

The solver checks the reward against REWARD_TEXT_FILE, the same setting the
service takes; neither it nor this program prints the reward.
"""

import argparse
import http.server
import os
import pathlib
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
# Beside this file in the image; in the repository, solve/solve.py.
SOLVER = next(p for p in (HERE / "solve.py", HERE.parents[1] / "solve/solve.py") if p.exists())


# How a check can fail, as rcbc_healthcheck_failures_total{kind} counts it:
#   unreachable   no connection got through (nothing listens, or resets)
#   refused       the front answered every attempt with its Refused line
#   lost          games were played, none forged in the attempts or the time
#   wrong_reward  a game was won but its reward is not the configured one
#   bound         the solver ran past --bound and was stopped
FAILURE_KINDS = ("unreachable", "refused", "lost", "wrong_reward", "bound")
DURATION_BUCKETS = (0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60)


def failure_kind(output):
    """The kind of a failed check, from the solver's own lines."""
    if "reward text differs" in output:
        return "wrong_reward"
    attempts = [line for line in output.splitlines() if line.startswith("solve: attempt ")]
    if attempts and all(": Refused" in line for line in attempts):
        return "refused"
    if attempts and all(" failed: " in line and ("Connection" in line or "Errno" in line)
                        for line in attempts):
        return "unreachable"
    return "lost"


class Health:
    """The outcome of the checks, shared by the checker and the server: the
    latest one for /healthz, all of them for /metrics."""

    def __init__(self, fresh_for):
        self.lock = threading.Lock()
        self.fresh_for = fresh_for
        self.ok_at = None  # monotonic time of the latest check, if it was won
        self.started = time.time()
        self.games = 0
        self.wins = 0
        self.last_win = 0.0  # Unix time, 0 before the first
        self.failures = dict.fromkeys(FAILURE_KINDS, 0)
        self.buckets = [0] * len(DURATION_BUCKETS)
        self.duration_sum = 0.0

    def record(self, ok, seconds, kind=None):
        with self.lock:
            self.ok_at = time.monotonic() if ok else None
            self.games += 1
            if ok:
                self.wins += 1
                self.last_win = time.time()
            else:
                self.failures[kind] += 1
            self.duration_sum += seconds
            for i, bound in enumerate(DURATION_BUCKETS):
                if seconds <= bound:
                    self.buckets[i] += 1

    def healthy(self):
        with self.lock:
            return self.ok_at is not None and time.monotonic() - self.ok_at <= self.fresh_for

    def exposition(self):
        healthy = self.healthy()
        with self.lock:
            lines = []

            def family(name, kind, text, samples):
                lines.extend([f"# HELP {name} {text}", f"# TYPE {name} {kind}"])
                lines.extend(f"{name}{labels} {value}" for labels, value in samples)

            family("rcbc_healthcheck_games_total", "counter",
                   "Checks run: games the solver played to an end, won or not.",
                   [("", self.games)])
            family("rcbc_healthcheck_wins_total", "counter",
                   "Checks won: a forged MAC and exactly the configured reward.",
                   [("", self.wins)])
            family("rcbc_healthcheck_failures_total", "counter", "Checks failed, by kind.",
                   [(f'{{kind="{k}"}}', v) for k, v in self.failures.items()])
            family("rcbc_healthcheck_last_win_timestamp_seconds", "gauge",
                   "Unix time of the latest win; 0 before the first.", [("", self.last_win)])
            family("rcbc_healthcheck_start_time_seconds", "gauge",
                   "Unix time this health check started.", [("", self.started)])
            family("rcbc_healthcheck_healthy", "gauge",
                   "1 while /healthz answers 200 (the pod's readiness), else 0.",
                   [("", int(healthy))])
            name = "rcbc_healthcheck_duration_seconds"
            samples = [(f'_bucket{{le="{b}"}}', n) for b, n in zip(DURATION_BUCKETS, self.buckets)]
            samples += [('_bucket{le="+Inf"}', self.games), ("_sum", self.duration_sum),
                        ("_count", self.games)]
            lines.extend([f"# HELP {name} How long checks took, won or not.",
                          f"# TYPE {name} histogram"])
            lines.extend(f"{name}{suffix} {value}" for suffix, value in samples)
        return ("\n".join(lines) + "\n").encode()


def check_forever(args, health):
    while True:
        started = time.monotonic()
        command = [sys.executable, str(SOLVER), "--host", args.host, "--port", str(args.port),
                   "--attempts", "30", "--timeout", str(min(10.0, args.bound)),
                   "--total-timeout", str(max(1.0, args.bound - 1))]
        if args.pow_bypass_key:
            command += ["--pow-bypass-key", args.pow_bypass_key]
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=args.bound)
            ok, detail = done.returncode == 0, (done.stdout + done.stderr).strip()
            kind = None if ok else failure_kind(done.stderr)
        except subprocess.TimeoutExpired:
            ok, detail, kind = False, f"the solver ran past {args.bound} s", "bound"
        health.record(ok, time.monotonic() - started, kind)
        last = detail.splitlines()[-1] if detail else ""
        print(f"healthcheck: {'ok' if ok else 'err ' + kind} in "
              f"{time.monotonic() - started:.1f} s: {last}", flush=True)
        time.sleep(max(0.0, args.period - (time.monotonic() - started)))


def handler_for(health):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/metrics":
                self.reply(200, health.exposition(), "text/plain; version=0.0.4")
            elif self.path != "/healthz":
                self.reply(404, b"not found\n")
            elif health.healthy():
                self.reply(200, b"ok")
            else:
                self.reply(400, b"err")

        def reply(self, status, body, content_type="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass  # probes every few seconds would drown the checks' lines

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=1337)
    parser.add_argument("--period", type=float, default=30.0, help="seconds between checks")
    parser.add_argument("--bound", type=float, default=20.0, help="seconds a check may take")
    parser.add_argument("--listen-port", type=int, default=45281)
    parser.add_argument("--pow-bypass-key", metavar="PRIVATE.pem",
                        help="pass the proof of work with a pass signed by this key")
    args = parser.parse_args()
    if args.pow_bypass_key and not os.access(args.pow_bypass_key, os.R_OK):
        sys.exit(f"healthcheck: cannot read --pow-bypass-key {args.pow_bypass_key}")
    if not os.environ.get("REWARD_TEXT_FILE") and not os.environ.get("REWARD_TEXT"):
        sys.exit("healthcheck: set REWARD_TEXT_FILE to the file holding the reward text")
    # A won game stays good news until the next one is due and had its time.
    health = Health(fresh_for=args.period + args.bound)
    threading.Thread(target=check_forever, args=(args, health), daemon=True).start()
    server = http.server.ThreadingHTTPServer(("", args.listen_port), handler_for(health))
    print(f"healthcheck: serving /healthz on port {args.listen_port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
