#!/usr/bin/python3
"""Plays solve/solve.py against the service every period and answers
GET /healthz: 200 "ok" while the latest game was won and is recent, 400 "err"
otherwise (before the first game, after a failed one, or when games have
stopped finishing).

  healthcheck.py [--host 127.0.0.1] [--port 1337] [--period 30] [--bound 20]
                 [--listen-port 45281]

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


class Health:
    """The outcome of the latest check, shared by the checker and the server."""

    def __init__(self, fresh_for):
        self.lock = threading.Lock()
        self.fresh_for = fresh_for
        self.ok_at = None  # monotonic time of the latest check, if it was won

    def record(self, ok):
        with self.lock:
            self.ok_at = time.monotonic() if ok else None

    def healthy(self):
        with self.lock:
            return self.ok_at is not None and time.monotonic() - self.ok_at <= self.fresh_for


def check_forever(args, health):
    while True:
        started = time.monotonic()
        command = [sys.executable, str(SOLVER), "--host", args.host, "--port", str(args.port),
                   "--attempts", "30", "--timeout", str(min(10.0, args.bound)),
                   "--total-timeout", str(max(1.0, args.bound - 1))]
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=args.bound)
            ok, detail = done.returncode == 0, (done.stdout + done.stderr).strip()
        except subprocess.TimeoutExpired:
            ok, detail = False, f"the solver ran past {args.bound} s"
        health.record(ok)
        last = detail.splitlines()[-1] if detail else ""
        print(f"healthcheck: {'ok' if ok else 'err'} in {time.monotonic() - started:.1f} s: "
              f"{last}", flush=True)
        time.sleep(max(0.0, args.period - (time.monotonic() - started)))


def handler_for(health):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/healthz":
                self.reply(404, b"not found\n")
            elif health.healthy():
                self.reply(200, b"ok")
            else:
                self.reply(400, b"err")

        def reply(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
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
    args = parser.parse_args()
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
