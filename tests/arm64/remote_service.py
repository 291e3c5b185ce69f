#!/usr/bin/python3
"""Stands in for rcbc-challenge in the black-box tests, playing each session
over TCP against a front elsewhere (the arm64 machine's, through a forwarded
port): what arrives on standard input is sent as it comes, the end of input
closes the sending half, and what the service writes goes to standard output
as it comes. When the connection ends, the front's log line for this
connection (found by its source port, which qemu's user-mode network keeps)
gives the service's exit status, which this program exits with, and the
service's error lines, which it writes on standard error.

Settings (environment): RCBC_REMOTE (HOST:PORT of the front) and
RCBC_REMOTE_LOG (the URL of the front's JSON log). Reward settings in the
environment do not reach the service: it reads the front's reward file.
"""

import json
import os
import signal
import socket
import sys
import threading
import time
import urllib.request

LOG_WAIT_SECONDS = 20


def pump_input(sock):
    try:
        while chunk := os.read(0, 65536):
            sock.sendall(chunk)
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # the service ended first, as it may


def session_lines(log_url, port):
    """The front's log lines about the connection from |port|, once its
    session line is there."""
    deadline = time.monotonic() + LOG_WAIT_SECONDS
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(log_url, timeout=10) as answer:
                text = answer.read().decode()
        except OSError:  # the machine's web server, busy: ask again
            time.sleep(0.1)
            continue
        # Whole lines only: the front may be writing the last one as it is read.
        entries = [json.loads(line) for line in text.split("\n")[:-1]]
        mine = [e for e in entries if e["event"] == "session" and e["peer"].endswith(f":{port}")]
        if mine:
            session = mine[-1]["session"]
            return mine[-1], [e for e in entries if e.get("session") == session and e["event"] == "stderr"]
        time.sleep(0.1)
    raise SystemExit(f"remote_service: no log line for the connection from port {port} in {LOG_WAIT_SECONDS} s")


def main():
    host, port = os.environ["RCBC_REMOTE"].rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=60)
    source_port = sock.getsockname()[1]
    threading.Thread(target=pump_input, args=(sock,), daemon=True).start()
    try:
        while chunk := sock.recv(65536):
            os.write(1, chunk)
    except BrokenPipeError:
        pass  # the reader went away; the service's fate is in the log
    sock.close()
    session, errors = session_lines(os.environ["RCBC_REMOTE_LOG"], source_port)
    for entry in errors:
        sys.stderr.write(entry["line"] + "\n")
    end = session["end"]
    if end.startswith("exit "):
        sys.exit(int(end.split()[1]))
    if end.startswith("signal SIG"):
        sys.stdout.flush()
        os.kill(os.getpid(), getattr(signal, end.split()[1]))
    raise SystemExit(f"remote_service: the session ended by {end}")


if __name__ == "__main__":
    main()
