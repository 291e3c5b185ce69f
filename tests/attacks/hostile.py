"""Hostile players, as the attack tests and bench/attacks.py replay them: each
from loopback addresses of its own (127.0.0.0/8), against a live front."""

import base64
import os
import pathlib
import socket
import struct
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/deploy"))
sys.path.insert(0, str(ROOT / "handout"))
from front import MENU, read_until  # noqa: E402
import pow as proof_of_work  # noqa: E402

PROMPT = b"Solution? "


def connect(port, source, timeout=30):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0))


def sources(count, first=10):
    """|count| source addresses, each in a /24 of its own, so that only the
    per-source limits apply to each."""
    return [f"127.{first + i}.0.2" for i in range(count)]


def challenge_of(banner):
    line = banner.split(b"python3 pow.py solve ", 1)[1]
    return line.split(b"\n", 1)[0].decode()


def hold(port, addresses, per_source, mode):
    """Opens |per_source| connections from each address and leaves them idle:
    "menu" at the game's menu, "owing" at the proof-of-work prompt, "solved"
    with a right answer sent and the menu read. Gives the sockets."""
    held = []
    for address in addresses:
        for _ in range(per_source):
            sock = connect(port, address)
            if mode == "menu":
                read_until(sock, MENU, None)
            else:
                banner = read_until(sock, PROMPT, None)
                if mode == "solved" and banner.endswith(PROMPT):
                    sock.sendall(proof_of_work.solve(challenge_of(banner)).encode() + b"\n")
                    read_until(sock, MENU, None)
            held.append(sock)
    return held


def player(port, address, work=False):
    """One honest player: connects, answers the work if asked, reads the
    menu, leaves. Gives (seconds from connecting to the menu, not counting the
    player's own solving; whether the menu came)."""
    start = time.perf_counter()
    with connect(port, address) as sock:
        if work:
            banner = read_until(sock, PROMPT, None)
            asked = time.perf_counter()
            if not banner.endswith(PROMPT):
                return time.perf_counter() - start, False
            answer = proof_of_work.solve(challenge_of(banner)).encode() + b"\n"
            start += time.perf_counter() - asked  # the solving is the player's time
            sock.sendall(answer)
        got = read_until(sock, MENU, None).endswith(MENU)
        elapsed = time.perf_counter() - start
        sock.sendall(b"4\n")
    return elapsed, got


def first_prompt(port, address):
    """Seconds from connecting to the whole proof-of-work prompt."""
    start = time.perf_counter()
    with connect(port, address) as sock:
        got = read_until(sock, PROMPT, None).endswith(PROMPT)
    return time.perf_counter() - start, got


def wrong_answers(port, addresses, per_source):
    """Opens |per_source| connections from each address, reads each prompt,
    then sends every one a random 159-byte answer at once: each costs the
    front a whole check. Gives the sockets."""
    held = []
    for address in addresses:
        for _ in range(per_source):
            sock = connect(port, address)
            if read_until(sock, PROMPT, None).endswith(PROMPT):
                held.append(sock)
            else:
                sock.close()
    answers = [b"s." + base64.b64encode(os.urandom(117))[:157] + b"\n" for _ in held]
    for sock, answer in zip(held, answers):
        sock.sendall(answer)
    return held


class ResetFlood:
    """Connects and resets (SO_LINGER 0) from one address as fast as it can,
    on a thread, until paused or stopped; counts the connections made."""

    def __init__(self, port, address):
        self.port, self.address = port, address
        self.count = 0
        self.flooding = threading.Event()
        self.flooding.set()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        self.clock = time.pthread_getcpuclockid(self.thread.ident)

    def run(self):
        reset = struct.pack("ii", 1, 0)
        while not self.stopping.is_set():
            if not self.flooding.wait(0.1):
                continue
            try:
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
                sock.bind((self.address, 0))
                sock.connect(("127.0.0.1", self.port))
                sock.close()
                self.count += 1
            except OSError:
                sock.close()
                time.sleep(0.001)

    def cpu(self):
        """The CPU the flooding thread has used: its own work and the
        kernel's for each connection it opens and resets."""
        return time.clock_gettime(self.clock)

    def pause(self):
        self.flooding.clear()
        time.sleep(0.2)  # the connection under way, if any, is done

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        return self.count


def close_all(socks):
    for sock in socks:
        sock.close()
