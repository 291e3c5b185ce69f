"""The front's log never holds up a game: a reader that pauses, a full disk, a rotation."""

import fcntl
import json
import os
import pathlib
import signal
import subprocess

import pytest

from front import MENU, ROOT, Server, free_port, read_all, serve_env, wait_for

F_SETPIPE_SZ = 1031


def play(port):
    """Plays a short game to its end and gives what the player read."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        data = b""
        while not data.endswith(MENU):
            chunk = sock.recv(4096)
            assert chunk, data
            data += chunk
        sock.sendall(b"1\n4\n")
        return data + read_all(sock)


def parse(text):
    """Every line as JSON: a torn or glued line fails here."""
    assert text == "" or text.endswith("\n"), text[-200:]
    return [json.loads(line) for line in text.splitlines()]


class FileLogged(Server):
    """A front whose log goes to the file |log| (--log)."""

    def __init__(self, exe, tmp_path, log, *options):
        self.port = free_port()
        self.reward = tmp_path / "reward.txt"
        self.reward.write_text("flag{served over tcp, forty characters!}\n")
        self.log_path = log
        self.errors_path = tmp_path / "stderr.txt"
        with open(tmp_path / "stdout.txt", "wb") as out, open(self.errors_path, "wb") as errors:
            self.proc = subprocess.Popen(
                [str(ROOT / "deploy/serve"), "--port", str(self.port), "--exe", exe,
                 "--log", str(log), *options],
                env=serve_env(self.reward), stdout=out, stderr=errors, start_new_session=True)
        self.pid = self.proc.pid
        assert wait_for(lambda: log.exists() and '"start"' in log.read_text()
                        or self.proc.poll() is not None, 10)
        assert self.proc.poll() is None, self.errors_path.read_text()


def lost(entries):
    return sum(e["lines"] for e in entries if e["event"] == "log-lost")


def test_a_reader_that_pauses_holds_up_no_game(exe, tmp_path):
    reward = tmp_path / "reward.txt"
    reward.write_text("flag{served over tcp, forty characters!}\n")
    port = free_port()
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)  # full after a dozen lines
    proc = subprocess.Popen([str(ROOT / "deploy/serve"), "--port", str(port), "--exe", exe],
                            env=serve_env(reward), stdout=write_end, start_new_session=True)
    os.close(write_end)
    first = b""
    try:
        while not first.endswith(b"\n"):  # the start line: the front listens
            chunk = os.read(read_end, 1)
            assert chunk, "the front did not start"
            first += chunk
        # Nobody reads: the pipe fills after a dozen lines, and every game
        # still plays to its end at once.
        games = 40
        answers = [play(port) for _ in range(games)]
        assert all(a.endswith(b"Bye!\n") or a.endswith(b"\n") for a in answers)
        assert len(set(answers)) == 1, answers[:2]
        # SIGHUP with the log on standard output changes nothing, ends nothing.
        os.kill(proc.pid, signal.SIGHUP)
        assert play(port) == answers[0]
        assert proc.poll() is None
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        with os.fdopen(read_end, "r") as reader:
            text = first.decode() + reader.read()  # the reader is back
        proc.wait(timeout=20)
    entries = parse(text)
    assert len(text) > 4096  # more than the pipe held: the front did wait on it
    assert [e["event"] for e in entries if e["event"] != "session"] == ["start", "drain", "stop"]
    assert len([e for e in entries if e["event"] == "session"]) == games + 1
    assert lost(entries) == 0


@pytest.fixture
def small_disk(tmp_path):
    """A 16 KiB filesystem of the test's own."""
    mount = tmp_path / "disk"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(mount)],
                          capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here (mount: {done.stderr.strip()}); run as root")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], timeout=10, check=False)


def test_a_full_disk_loses_whole_lines_and_counts_them(exe, tmp_path, small_disk):
    filler = small_disk / "filler"
    filler.write_bytes(b"x" * 8192)  # the log gets the other 8 KiB
    log = small_disk / "log.jsonl"
    server = FileLogged(exe, tmp_path, log)
    try:
        games = 40  # some 12 KiB of session lines
        for _ in range(games):
            play(server.port)
        wait_for(lambda: "log" in server.errors_path.read_text(), 10)
        assert "rcbc-serve: cannot write the log" in server.errors_path.read_text()
        filler.unlink()  # room again: the next line brings the count
        play(server.port)
    finally:
        server.stop()
    entries = parse(log.read_text())
    sessions = [e for e in entries if e["event"] == "session"]
    assert len(sessions) < games
    assert entries[-1]["event"] == "stop"
    assert entries[-1]["sessions"] == games + 1
    # Every line the front made is either in the file or counted as lost.
    made = 1 + (games + 1) + 2  # start, the sessions, drain and stop
    kept = [e for e in entries if e["event"] != "log-lost"]
    assert lost(entries) > 0
    assert len(kept) + lost(entries) == made, entries


def test_sighup_reopens_the_log_after_a_rotation(exe, tmp_path):
    # Run as root, tmp_path is root's alone: the server, under an id of its
    # own, could not open the log there again; the process started does.
    log = tmp_path / "front.log"
    server = FileLogged(exe, tmp_path, log)
    rotated = tmp_path / "front.log.1"
    try:
        play(server.port)
        # The start line names max_sessions: wait for the event itself.
        assert wait_for(lambda: '"event":"session"' in log.read_text(), 10)
        log.rename(rotated)
        server.signal(signal.SIGHUP)
        assert wait_for(log.exists, 10)
        play(server.port)
        assert wait_for(lambda: '"event":"session"' in log.read_text(), 10)
        assert server.proc.poll() is None
    finally:
        assert server.stop() == 0
    before, after = parse(rotated.read_text()), parse(log.read_text())
    assert [e["event"] for e in before] == ["start", "session"]
    assert [e["event"] for e in after] == ["log-reopened", "session", "drain", "stop"]
    assert after[0]["path"] == str(log)
    assert after[-1]["sessions"] == 2
