"""The service image in a memory-limited container, as a pod's memory limit
or podman's --memory puts it, with sessions that fill it: the kernel's OOM
killer ends sessions, never the front, which serves on. The sessions are the
confinement probe, holding memory as a subverted service would."""

import json
import socket

from test_images import ROOT, SERVICE_IMAGE, free_port, podman, wait_until

NAME = "rcbc-test-memory"
BANNER = b"====================\n1. Help\n"


def read_line_or_end(sock, after):
    """The next line after |after|, or b"" if the connection ends first."""
    data = b""
    while not data.startswith(after) or not data[len(after):].endswith(b"\n"):
        chunk = sock.recv(4096)
        if not chunk:
            return b""
        data += chunk
    return data[len(after):]


def test_sessions_that_fill_a_memory_limited_container_are_ended_and_the_front_serves_on(env, reward):
    probe = ROOT / "build/tests/probe/rcbc-challenge"  # the confinement probe, static
    port = free_port()
    podman(env, "rm", "--force", "--time", "2", NAME, check=False)
    podman(env, "run", "-d", "--name", NAME, "--read-only", "--memory", "160m", "--memory-swap", "160m",
           "--security-opt", "seccomp=unconfined", "--security-opt", "apparmor=unconfined",
           "-p", f"127.0.0.1:{port}:1337", "-v", f"{reward}:/run/secrets/reward:ro",
           "-v", f"{probe}:/opt/probe/rcbc-challenge:ro", "--entrypoint", "/srv/rcbc/build/rcbc-serve",
           SERVICE_IMAGE, "--address", "0.0.0.0", "--port", "1337", "--exe", "/opt/probe/rcbc-challenge",
           "--memory-limit", "96", "--max-per-source", "0", "--max-per-network", "0",
           "--rate-per-source", "0")
    holders = []
    try:
        wait_until("the start line", lambda: '"event":"start"' in podman(env, "logs", NAME).stdout, 30)
        # One session alone may not hold more than --memory-limit.
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(b"hold 200000000\n")
            assert read_line_or_end(sock, BANNER) == b"refused\n"
        # Four sessions of 70 MB each cannot all fit in 160 MB: the OOM killer
        # ends one or more of them.
        for _ in range(4):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            holders.append(sock)
            sock.sendall(b"hold 70000000\n")
            read_line_or_end(sock, BANNER)  # "held", or the end of one the OOM killer chose

        def killed():
            sessions = [json.loads(line) for line in podman(env, "logs", NAME).stdout.splitlines()
                        if '"event":"session"' in line]
            return [s for s in sessions if s["end"] in ("signal SIGKILL", "exit 137")]
        wait_until("a session ended by the OOM killer", killed, 30)
        # The front is the one process that stayed: it serves a new player.
        for sock in holders:
            sock.close()
        holders = []
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(b"hold 1000\n")
            assert read_line_or_end(sock, BANNER) == b"held\n"
        state = json.loads(podman(env, "inspect", NAME).stdout)[0]["State"]
        assert state["Running"] and not state["OOMKilled"], state
        assert '"event":"stop"' not in podman(env, "logs", NAME).stdout
    finally:
        for sock in holders:
            sock.close()
        podman(env, "rm", "--force", "--time", "2", NAME, check=False)
