"""deploy/healthcheck/healthcheck.py against a real front: how it names a
failed check (the runbook's cause follows from the kind), and that a stop
ends it at once."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

from front import ROOT, Server, free_port, serve_env, wait_for


class HealthCheck:
    """The health check every second (bound |bound| s) against |port|,
    reading the reward at |reward|; its first process is the one signalled."""

    def __init__(self, port, reward, wrapper=(), bound=5):
        self.listen = free_port()
        self.process = subprocess.Popen(
            [*wrapper, sys.executable, str(ROOT / "deploy/healthcheck/healthcheck.py"), "--port",
             str(port), "--period", "1", "--bound", str(bound), "--listen-port", str(self.listen)],
            env=serve_env(reward), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True)

    def failures(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.listen}/metrics", timeout=2) as r:
                text = r.read().decode()
        except OSError:
            return {}
        return {k: float(v) for k, v in
                re.findall(r'^rcbc_healthcheck_failures_total\{kind="(\w+)"\} (\S+)', text, re.M)}

    def wait_for_kind(self, kind, seconds=30):
        assert wait_for(lambda: self.failures().get(kind, 0) >= 1, seconds), self.failures()

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        return self.process.communicate(timeout=10)[0]


def won(server):
    return any(e.get("verdict") == "forged" for e in server.events("session"))


def test_a_check_names_the_front_gone_and_the_reward_unreadable_apart_from_a_lost_game(exe, tmp_path):
    server = Server(exe, tmp_path)
    check = HealthCheck(server.port, server.reward)
    try:
        assert wait_for(lambda: won(server), 30)
        # The reward file gone from where the health check reads it: no game
        # is played, and the log says which file and which user.
        hidden = server.reward.with_name("moved")
        server.reward.rename(hidden)
        check.wait_for_kind("configuration")
        hidden.rename(server.reward)
        # The front gone: nothing listens on the port.
        server.stop()
        check.wait_for_kind("unreachable")
    finally:
        server.stop()
        log = check.stop()
    assert "err configuration" in log and f"cannot read REWARD_TEXT_FILE {server.reward} as uid " \
        f"{os.getuid()}: No such file or directory" in log, log
    assert "err unreachable" in log and "err lost" not in log, log


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                    reason="needs root to bind-mount a file in a mount namespace of its own")
def test_a_reward_replaced_behind_a_bind_mount_of_the_file_is_a_configuration_failure(exe, tmp_path):
    # What Docker's and Compose's file mounts do when the host's file is
    # saved by an editor or sed -i: the container keeps the old inode.
    server = Server(exe, tmp_path)
    mounted = tmp_path / "mounted"
    mounted.write_text("")
    script = f'mount --bind {server.reward} {mounted} && exec "$@"'
    check = HealthCheck(server.port, mounted, wrapper=("unshare", "--mount", "--propagation",
                                                        "private", "sh", "-c", script, "sh"))
    try:
        # The same file: the game is won.
        assert wait_for(lambda: won(server), 30)
        replacement = server.reward.with_name("new")
        replacement.write_text(server.reward.read_text())
        replacement.rename(server.reward)
        check.wait_for_kind("configuration")
    finally:
        server.stop()
        log = check.stop()
    assert "was replaced on the host behind a bind mount of the file; mount the folder" in log, log


def test_sigterm_ends_the_health_check_at_once_even_mid_check(exe, tmp_path):
    # A front that accepts and never answers holds the check in its solver.
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    reward = tmp_path / "reward"
    reward.write_text("flag{x}\n")
    bound = 20
    check = HealthCheck(listener.getsockname()[1], reward, bound=bound)
    try:
        assert wait_for(lambda: len(subprocess.run(["pgrep", "-s", str(check.process.pid)],
                                                   capture_output=True, text=True).stdout.split()) >= 2,
                        20), "no solver under way"
        stopped = time.monotonic()
        check.process.send_signal(signal.SIGTERM)
        code = check.process.wait(timeout=10)
        took = time.monotonic() - stopped
        # Nothing of it is left: the solver it was running ended with it.
        assert wait_for(lambda: subprocess.run(["pgrep", "-s", str(check.process.pid)],
                                               capture_output=True).returncode == 1, 5)
    finally:
        log = check.stop()
        listener.close()
    assert code == 0 and "healthcheck: stopped" in log, log
    # Not the check's own bound, which it would otherwise see out, nor an
    # engine's 10 s before it kills.
    assert took < bound / 2, took
