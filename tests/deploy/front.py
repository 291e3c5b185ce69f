"""Starting deploy/serve on a free loopback port, and reading its log."""

import atexit
import json
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
MENU = (b"====================\n1. Help\n2. Generate MAC\n3. Verify\n4. Exit\n"
        b"====================\nEnter your choice: ")
MESSAGE = b"Enter message in hex: "
WORD_HEX = b"Tovri".hex()
REWARD = "flag{served over tcp, forty characters!}"
# A whole game, as bench/load.py plays it: two MACs, then a Verify that fails.
SCRIPT = f"2 {WORD_HEX}\n2 00\n2 00{WORD_HEX}\n3 {WORD_HEX}ff 0011223344556677\n".encode()
END = b"Verification failed.\n"


def free_port():
    """A port free now on every address of both families, and below the
    kernel's range of ephemeral ports, so that no client socket (a flood in
    a test running beside this one) can take it before the front binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral = int(f.read().split()[0])
    family, anywhere = (socket.AF_INET6, "::") if socket.has_ipv6 else (socket.AF_INET, "0.0.0.0")
    while True:
        port = random.randrange(10000, ephemeral)
        try:
            with socket.socket(family) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind((anywhere, port))
            return port
        except OSError:
            continue


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not (result := condition()):
        if time.monotonic() > deadline:
            return result
        time.sleep(0.05)
    return result


def read_all(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def read_until(sock, marker, seconds=10):
    """Reads until |marker| has arrived or the front closes; each read waits
    up to |seconds| (None: as the socket is set)."""
    if seconds is not None:
        sock.settimeout(seconds)
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def first_words(port, source):
    """Connects from |source|, reads the front's refusal line or the game's
    whole menu, and hangs up: what it read."""
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as sock:
        data = b""
        while not (data.startswith(b"Refused") and data.endswith(b"\n")) and not data.endswith(MENU):
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    return data


def use_up_bucket(port, source, rate):
    """Connects from |source| until refused for its rate (at most |rate| and
    a few more times): the refusal's line, or None if it never came."""
    for _ in range(rate + 20):
        data = first_words(port, source)
        if b"(rate-per-source)" in data:
            return data
    return None


def play_game(port, source):
    """One whole game (SCRIPT) on a new connection: what the front sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as sock:
        sock.sendall(SCRIPT)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    return data


def metrics(port):
    """The front's gauges and counters as {series with labels: value}."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as answer:
        text = answer.read().decode()
    return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
            for line in text.splitlines() if line and not line.startswith("#")}


def pin(server, cores):
    """Pins every thread of the front's processes to |cores|; the sessions
    they start from here on inherit it."""
    for pid in server.front_pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            os.sched_setaffinity(int(task), cores)


def cpu_seconds(pid):
    """The user and system CPU |pid| has used itself, its children apart."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def front_cpu_seconds(server):
    """The CPU every process of the front has used itself: the one started
    and, confining, the server and the spawner of its sessions' inits."""
    return sum(cpu_seconds(pid) for pid in server.front_pids)


# How long a front is watched while nobody asks anything of it.
QUIET_SECONDS = 1.0


def quiet_cpu(server, seconds=QUIET_SECONDS):
    """The CPU the front's processes use over |seconds| in which the test asks
    nothing of them. A front that waits uses next to none whatever the
    machine; one that spins uses most of a core (a good share of one even
    when other work takes every core), so the two cannot be mistaken."""
    before = front_cpu_seconds(server)
    time.sleep(seconds)
    return front_cpu_seconds(server) - before


def assert_quiet(server, idle, what):
    """Asserts the front, with |what| going on but nothing asked of it, uses
    no more than it did idle (|idle|, a quiet_cpu of the same front before
    the test began), give or take a tenth of a core: the clock ticks the
    kernel counts CPU in, and the front's own timers."""
    spent = quiet_cpu(server)
    assert spent <= idle + 0.1 * QUIET_SECONDS, (
        f"with {what}, the front used {spent:.2f} s of CPU in {QUIET_SECONDS} s "
        f"({idle:.2f} s idle): it spins")


def run_solver(server, *args, reward_file=None):
    """Runs solve/solve.py against |server|; it checks the reward it gets
    against |reward_file| (the server's own unless given)."""
    env = dict(os.environ, REWARD_TEXT_FILE=str(reward_file or server.reward))
    env.pop("REWARD_TEXT", None)
    return subprocess.run([sys.executable, str(ROOT / "solve/solve.py"), "--host", "127.0.0.1",
                           "--port", str(server.port), *args],
                          env=env, capture_output=True, text=True, timeout=90)


def descendants(pid):
    """Every process below |pid|, as {pid: command name}."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1: stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append((int(entry.name), name))
    found, todo = {}, [pid]
    while todo:
        for child, name in children.get(todo.pop(), []):
            found[child] = name
            todo.append(child)
    return found


def reachable_folder():
    """A new folder that any user can reach, for a reward file: a root front
    without namespaces runs its sessions as 65534, who open the reward file
    by its path, and pytest's own folders are root's alone."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="rcbc-reward-"))
    folder.chmod(0o755)
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


def reachable_executable(exe, options):
    """|exe|, or a copy of it that 65534 can execute: a root front without
    namespaces runs its sessions as 65534, who execute the service by its
    path, and a checkout may sit in a folder that is root's alone (a
    mktemp -d clone, pytest's folders)."""
    if os.geteuid() != 0 or "--no-namespaces" not in options:
        return exe
    path = pathlib.Path(exe).resolve()
    if all(folder.stat().st_mode & 0o001 for folder in path.parents):
        return exe
    return str(shutil.copy2(path, reachable_folder()))


def copied_front(exe):
    """For a front started as another user: a folder any user can reach
    (unlike tmp_path, or a checkout in a private folder) holding copies of
    the front, its spawner, |exe| and a reward file. Gives (the folder, to
    clean up; the front; the executable; the reward file)."""
    folder = tempfile.TemporaryDirectory()
    os.chmod(folder.name, 0o755)
    reward = pathlib.Path(folder.name) / "reward.txt"
    reward.write_text("flag{x}\n")
    serve = shutil.copy2(ROOT / "build/rcbc-serve", folder.name)
    shutil.copy2(ROOT / "build/rcbc-spawner", folder.name)
    return folder, serve, shutil.copy2(exe, folder.name), reward


def serve_env(reward_file):
    env = {k: v for k, v in os.environ.items() if not k.startswith("REWARD_TEXT")}
    env["REWARD_TEXT_FILE"] = str(reward_file)
    return env


class Server:
    """deploy/serve with |options|; its log (standard output) in log.jsonl.
    With |netns|, started in that network namespace (ip netns exec)."""

    def __init__(self, exe, tmp_path, *options, reward_folder=None, netns=None):
        self.port = free_port()
        self.reward = (reward_folder or reachable_folder()) / "reward.txt"
        self.reward.write_text(REWARD + "\n")
        self.log_path = tmp_path / "log.jsonl"
        self.errors_path = tmp_path / "stderr.txt"
        exe = reachable_executable(exe, options)
        with open(self.log_path, "wb") as log, open(self.errors_path, "wb") as errors:
            inside = ["ip", "netns", "exec", netns] if netns else []  # it execs: the pid is the front's
            self.proc = subprocess.Popen(
                [*inside, str(ROOT / "deploy/serve"), "--port", str(self.port), "--exe", exe, *options],
                env=serve_env(self.reward), stdout=log, stderr=errors, start_new_session=True)
        self.pid = self.proc.pid
        assert wait_for(lambda: self.events("start") or self.proc.poll() is not None, 10)
        assert self.proc.poll() is None, self.errors_path.read_text()
        # The process that serves: the one started, or, confining, its child
        # (the one started only passes signals on).
        self.server_pid = self.events("start")[0]["pid"]
        # A session's init is named rcbc-spawner too, between its clone and
        # its own name: the spawner is the one in the server's PID namespace.
        def pid_namespace(pid):
            try:
                return os.readlink(f"/proc/{pid}/ns/pid")
            except OSError:
                return None
        spawners = [p for p, name in descendants(self.server_pid).items()
                    if name == "rcbc-spawner" and pid_namespace(p) == pid_namespace(self.server_pid)]
        self.front_pids = sorted({self.pid, self.server_pid, *spawners})

    def connect(self, source="127.0.0.1"):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10,
                                        source_address=(source, 0))

    def log(self):
        # Whole lines only: the front's writer thread may be midway through
        # the last one.
        text = self.log_path.read_text()
        return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]

    def events(self, kind):
        return [entry for entry in self.log() if entry["event"] == kind]

    def sessions(self, count, seconds=10):
        """Waits for |count| session lines and gives them all."""
        wait_for(lambda: len(self.events("session")) >= count, seconds)
        found = self.events("session")
        assert len(found) >= count, found
        return found

    def session_processes(self):
        """Every process of the live sessions, as {pid: command name}: all
        below the serving process but the spawner of their inits."""
        return {p: name for p, name in descendants(self.server_pid).items()
                if name != "rcbc-spawner"}

    def services(self):
        return [p for p, name in descendants(self.server_pid).items() if name == "rcbc-challenge"]

    def signal(self, sig):
        os.kill(self.pid, sig)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.pid, signal.SIGINT)
        return self.proc.wait(timeout=10)
