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
service takes; neither it nor this program prints the reward. SIGTERM (or
SIGINT) ends it at once, the check under way with it.
"""

import argparse
import http.server
import os
import re
import pathlib
import signal
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
# Beside this file in the image; in the repository, solve/solve.py.
SOLVER = next(p for p in (HERE / "solve.py", HERE.parents[1] / "solve/solve.py") if p.exists())


# How a check can fail, as rcbc_healthcheck_failures_total{kind} counts it:
#   unreachable    no connection got through: nothing listens, no route, the
#                  connection is reset or not made in time (the front is
#                  gone or restarting)
#   refused        the front answered every attempt with its Refused line
#   lost           games were played, none forged in the attempts or the time
#   wrong_reward   a game was won but its reward is not the configured one
#   bound          the solver ran past --bound and was stopped
#   configuration  the reward file cannot be read here, or was replaced on
#                  the host behind a bind mount of the file itself (no game
#                  is played: its answer could not be checked)
FAILURE_KINDS = ("unreachable", "refused", "lost", "wrong_reward", "bound", "configuration")
# What the solver prints for an attempt whose connection was not made:
# refused, reset, no route ("[Errno 113] ..."), or connect's own timeout.
UNREACHED = ("Connection", "Errno", "failed: timed out")
DURATION_BUCKETS = (0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60)


def failure_kind(output):
    """The kind of a failed check, from the solver's own lines."""
    if "reward text differs" in output:
        return "wrong_reward"
    lines = output.splitlines()
    attempts = [line for line in lines if line.startswith("solve: attempt ")]
    if attempts and all(": Refused" in line for line in attempts):
        return "refused"
    # Out of time before its first attempt ended: the connection hung.
    if not attempts and any(line.startswith("solve: out of time after 0") for line in lines):
        return "unreachable"
    # An attempt that played its game to a verdict prints no line of its
    # own, so games were played only if some attempts are missing.
    played = re.search(r"^solve: no success in (\d+) attempts", output, re.M)
    if attempts and all(" failed: " in line and any(s in line for s in UNREACHED)
                        for line in attempts) and \
            (played is None or int(played.group(1)) == len(attempts)):
        return "unreachable"
    return "lost"


def reward_problem(path):
    """Why the reward file cannot be checked against, or None. A file whose
    links are all gone is one the host replaced (an editor's save, sed -i, a
    new copy) while this container holds the old one through a bind mount
    of the file: the front may be serving either."""
    if not path:
        return None  # REWARD_TEXT: nothing to read
    try:
        with open(path, "rb") as f:
            links = os.fstat(f.fileno()).st_nlink
            f.read(1)
    except OSError as error:
        return (f"cannot read REWARD_TEXT_FILE {path} as uid {os.getuid()}: {error.strerror}; "
                f"mount the reward readable by this user")
    if links == 0:
        return (f"REWARD_TEXT_FILE {path} was replaced on the host behind a bind mount of the "
                f"file; mount the folder holding it instead, and restart")
    return None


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


class Solver:
    """The solver's process of the check under way, for a stop to end."""

    def __init__(self):
        self.lock = threading.Lock()
        self.process = None
        self.stopping = False

    def run(self, command, timeout):
        with self.lock:
            if self.stopping:
                raise SystemExit(0)
            self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
        try:
            out, err = self.process.communicate(timeout=timeout)
            return self.process.returncode, out, err
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise
        finally:
            with self.lock:
                self.process = None

    def stop(self):
        with self.lock:
            self.stopping = True
            if self.process is not None:
                self.process.kill()


def check_forever(args, health, solver):
    while True:
        started = time.monotonic()
        command = [sys.executable, str(SOLVER), "--host", args.host, "--port", str(args.port),
                   "--attempts", "30", "--timeout", str(min(10.0, args.bound)),
                   "--total-timeout", str(max(1.0, args.bound - 1))]
        if args.pow_bypass_key:
            command += ["--pow-bypass-key", args.pow_bypass_key]
        problem = reward_problem(os.environ.get("REWARD_TEXT_FILE"))
        if problem:
            ok, detail, kind = False, problem, "configuration"
        else:
            try:
                code, out, err = solver.run(command, args.bound)
                ok, detail = code == 0, (out + err).strip()
                kind = None if ok else failure_kind(err)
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
    solver = Solver()

    # As a container's first process it gets no signal whose handler is the
    # default: without these a stop would wait for the engine's SIGKILL (or
    # a pod's whole grace period).
    def stop(_signum, _frame):
        solver.stop()
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server = http.server.ThreadingHTTPServer(("", args.listen_port), handler_for(health))
    server.daemon_threads = True
    threading.Thread(target=check_forever, args=(args, health, solver), daemon=True).start()
    print(f"healthcheck: serving /healthz on port {args.listen_port}", flush=True)
    try:
        server.serve_forever()
    finally:
        print("healthcheck: stopped", flush=True)


if __name__ == "__main__":
    main()
