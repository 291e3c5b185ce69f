#!/usr/bin/python3
"""Plays the intended forgery against rcbc-challenge; also its health check.

Knows no key. Each attempt is a new connection, so a new key, and succeeds
with probability 1/2; the solver retries until it gets the reward line or runs
out of attempts or time, then checks the reward text against the one
configured in REWARD_TEXT or REWARD_TEXT_FILE (the service's own settings). A
refused or reset connection costs one attempt, not the run. The reward text
is never printed.

  solve/solve.py --host 127.0.0.1 --port 1337      # against a server
  solve/solve.py --exe build/rcbc-challenge        # starts it, with pipes

Exit status 0 on success, 1 otherwise. --measure N plays N attempts and
reports the success rate instead. Needs only Python 3's standard library.

With --pow-bypass-key PRIVATE.pem (the operators' key, whose public half the
front's --pow-bypass-key names) the proof of work is answered with a signed
pass instead of a solution: "b." and the hex of the key's signature over the
challenge text, as `openssl dgst -sha256 -sign` makes it (Ed25519 and Ed448
sign the text itself), made with the system's libcrypto.
"""

import argparse
import ctypes
import glob
import os
import pathlib
import re
import select
import socket
import subprocess
import sys
import time

WORD = b"Tovri"
CHOICE = b"Enter your choice: "
MESSAGE = b"Enter message in hex: "
MAC_PROMPT = b"Enter MAC in hex: "
REWARD_LEAD = b"Hmmm the scheme seems broken. Here is your flag: "
REFUSED = b"Refused: "
POW_PROMPT = b"Solution? "
POW_CHALLENGE = re.compile(rb"s\.[A-Za-z0-9+/=]+\.[A-Za-z0-9+/=]+")

# pow.py is the players' own (handout/); the health check's image puts it
# beside this file.
HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "handout")]
import pow as proof_of_work  # noqa: E402


def libcrypto():
    """The system's libcrypto (Python's own ssl module links it), by name or
    where a base image left it out of the loader's cache."""
    candidates = ["libcrypto.so.3"] + sorted(glob.glob("/usr/lib/*/libcrypto.so.3")) + \
        sorted(glob.glob("/lib/*/libcrypto.so.3")) + sorted(glob.glob("/usr/lib/libcrypto.so.3"))
    for name in candidates:
        try:
            return ctypes.CDLL(name)
        except OSError:
            continue
    raise RuntimeError("no libcrypto.so.3 to sign the proof-of-work pass with")


def signed_pass(key_pem, challenge):
    """The answer "b.<hex signature>" over |challenge| with the PEM private
    key |key_pem|: SHA-256 and the key's own scheme (PKCS #1 v1.5 for RSA,
    DER for ECDSA), or the text itself for Ed25519 and Ed448."""
    lib, p = libcrypto(), ctypes.c_void_p
    for name, result, args in (
            ("BIO_new_mem_buf", p, [ctypes.c_char_p, ctypes.c_int]), ("BIO_free", ctypes.c_int, [p]),
            ("PEM_read_bio_PrivateKey", p, [p, p, p, p]), ("EVP_PKEY_free", None, [p]),
            ("EVP_PKEY_get_base_id", ctypes.c_int, [p]), ("EVP_sha256", p, []),
            ("EVP_MD_CTX_new", p, []), ("EVP_MD_CTX_free", None, [p]),
            ("EVP_DigestSignInit", ctypes.c_int, [p, p, p, p, p]),
            ("EVP_DigestSign", ctypes.c_int,
             [p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p, ctypes.c_size_t])):
        getattr(lib, name).restype, getattr(lib, name).argtypes = result, args
    bio = lib.BIO_new_mem_buf(key_pem, len(key_pem))
    key = lib.PEM_read_bio_PrivateKey(bio, None, None, None)
    lib.BIO_free(bio)
    if not key:
        raise RuntimeError("--pow-bypass-key is not a PEM private key without a passphrase")
    ctx = lib.EVP_MD_CTX_new()
    try:
        edwards = lib.EVP_PKEY_get_base_id(key) in (1087, 1088)  # NID_ED25519, NID_ED448
        text, size = challenge.encode(), ctypes.c_size_t(0)
        if (lib.EVP_DigestSignInit(ctx, None, None if edwards else lib.EVP_sha256(), None, key) != 1
                or lib.EVP_DigestSign(ctx, None, ctypes.byref(size), text, len(text)) != 1):
            raise RuntimeError("libcrypto cannot sign with --pow-bypass-key")
        signature = ctypes.create_string_buffer(size.value)
        if lib.EVP_DigestSign(ctx, signature, ctypes.byref(size), text, len(text)) != 1:
            raise RuntimeError("libcrypto cannot sign with --pow-bypass-key")
        return "b." + signature.raw[:size.value].hex()
    finally:
        lib.EVP_MD_CTX_free(ctx)
        lib.EVP_PKEY_free(key)


class Refused(Exception):
    """The server turned the connection away with a line saying why."""


class Channel:
    """A byte stream to the service, read up to a delimiter with a deadline."""

    def __init__(self, args, deadline):
        self.deadline = deadline
        self.process = None
        self.buffer = b""
        if args.exe:
            # Pipes, not a terminal: a service that held its prompts back in a
            # buffer would stall here, as it would for a player.
            self.process = subprocess.Popen([args.exe], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE)
            self.reader, self.writer = self.process.stdout.fileno(), self.process.stdin.fileno()
        else:
            self.sock = socket.create_connection((args.host, args.port),
                                                 timeout=self.remaining())
            self.reader = self.writer = self.sock.fileno()

    def remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer in time")
        return left

    def read_more(self):
        """Waits for the next bytes and adds them to the buffer."""
        if self.buffer.startswith(REFUSED) and b"\n" in self.buffer:
            raise Refused(self.buffer.split(b"\n")[0].decode(errors="replace"))
        while True:
            ready, _, _ = select.select([self.reader], [], [], self.remaining())
            if ready:
                break
        chunk = os.read(self.reader, 65536)
        if not chunk:
            if self.buffer.startswith(REFUSED):
                raise Refused(self.buffer.decode(errors="replace").strip())
            raise EOFError("the connection ended")
        self.buffer += chunk

    def recv_until(self, delimiter):
        while delimiter not in self.buffer:
            self.read_more()
        at = self.buffer.index(delimiter) + len(delimiter)
        data, self.buffer = self.buffer[:at], self.buffer[at:]
        return data

    def first_of(self, delimiters):
        """Waits for any of |delimiters|; gives the one that came first,
        consuming nothing."""
        while True:
            found = [(self.buffer.find(d), d) for d in delimiters if d in self.buffer]
            if found:
                return min(found)[1]
            self.read_more()

    def send_line(self, data):
        data += b"\n"
        while data:
            _, ready, _ = select.select([], [self.writer], [], self.remaining())
            if ready:
                data = data[os.write(self.writer, data):]

    def close(self):
        if self.process:
            self.process.stdin.close()
            self.process.kill()
            self.process.wait()
            self.process.stdout.close()
        else:
            self.sock.close()


def expected_reward():
    text, path = os.environ.get("REWARD_TEXT"), os.environ.get("REWARD_TEXT_FILE")
    if (text is None) == (path is None):
        sys.exit("solve: set exactly one of REWARD_TEXT and REWARD_TEXT_FILE")
    if text is not None:
        return text.encode()
    with open(path, "rb") as f:
        data = f.read()
    for end in (b"\r\n", b"\n"):
        if data.endswith(end):
            return data[: -len(end)]
    return data


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


class Game:
    """One connection's game; each read waits at most |timeout| seconds and
    never past the run's deadline."""

    def __init__(self, args, deadline):
        self.io = Channel(args, min(deadline, time.monotonic() + args.timeout))
        self.timeout, self.run_deadline = args.timeout, deadline
        self.pow_seconds = None
        # A server may ask a proof of work before the game: solve it first.
        if self.io.first_of([POW_PROMPT, CHOICE]) == POW_PROMPT:
            banner = self.recv_until(POW_PROMPT)
            challenge = POW_CHALLENGE.search(banner)
            if not challenge:
                raise RuntimeError("a proof of work without a challenge")
            started = time.monotonic()
            text = challenge.group(0).decode()
            answer = signed_pass(args.bypass_key, text) if args.bypass_key else proof_of_work.solve(text)
            self.send(answer.encode())
            self.pow_seconds = time.monotonic() - started

    def recv_until(self, delimiter):
        self.io.deadline = min(self.run_deadline, time.monotonic() + self.timeout)
        return self.io.recv_until(delimiter)

    def send(self, line):
        self.io.send_line(line)

    def query(self, message):
        self.recv_until(CHOICE)
        self.send(b"2")
        self.recv_until(MESSAGE)
        self.send(message.hex().encode())
        line = self.recv_until(b"\n")
        if not line.startswith(b"MAC: "):
            raise RuntimeError(f"unexpected answer to a query: {line!r}")
        return bytes.fromhex(line[5:].strip().decode())

    def verify(self, message, mac):
        self.recv_until(CHOICE)
        self.send(b"3")
        self.recv_until(MESSAGE)
        self.send(message.hex().encode())
        self.recv_until(MAC_PROMPT)
        self.send(mac.hex().encode())
        return self.recv_until(b"\n")

    def close(self):
        self.io.close()


def attempt(game):
    """One forgery against a fresh key; returns the verdict line."""
    # q1 is one block ending in 0x01, so q2 (its first 15 bytes) pads back to
    # q1: the two MACs are the front and the back of the same block E(q1).
    q1 = WORD + b"-rcbc-f0rg" + b"\x01"
    assert len(q1) == 16
    q2 = q1[:15]
    mac1 = game.query(q1)
    mac2 = game.query(q2)
    # E(q1) as a 128-bit number: bits 127..65 from the front MAC, 62..0 from
    # the back one; bits 64 and 63 are unknown, four guesses.
    known = (int.from_bytes(mac1, "big") << 65) | int.from_bytes(mac2, "big")
    guesses = [(known | (bits << 63)).to_bytes(16, "big") for bits in range(4)]
    # q1 || (G xor q1) chains to E(E(q1) xor G xor q1): for the right guess G
    # that is E(q1) again, so its MAC is q1's. The third query tests one guess.
    q3 = q1 + xor(guesses[0], q1)
    if game.query(q3) == mac1:
        # E(q1) is known whole: one more block of the same kind keeps the
        # chain at E(q1), and the message is fresh.
        forged = q3 + xor(guesses[0], q1)
    else:
        forged = q1 + xor(guesses[1], q1)  # one of the three left
    return game.verify(forged, mac1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--host", help="server address (with --port)")
    where.add_argument("--exe", help="start this executable with pipes instead")
    parser.add_argument("--port", type=int, default=1337)
    parser.add_argument("--attempts", type=int, default=30)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds per answer")
    parser.add_argument("--total-timeout", type=float, default=120.0,
                        help="seconds for the whole run (a health check's bound)")
    parser.add_argument("--measure", type=int, metavar="N",
                        help="play N attempts and report the success rate")
    parser.add_argument("--pow-bypass-key", metavar="PRIVATE.pem",
                        help="answer the proof of work with a pass signed by this key")
    args = parser.parse_args()
    args.bypass_key = pathlib.Path(args.pow_bypass_key).read_bytes() if args.pow_bypass_key else None
    reward = expected_reward()
    deadline = time.monotonic() + args.total_timeout
    attempts = args.measure or args.attempts
    successes = 0
    for number in range(1, attempts + 1):
        if time.monotonic() > deadline:
            print(f"solve: out of time after {number - 1} attempts", file=sys.stderr)
            return 1
        game = None
        try:
            game = Game(args, deadline)
            verdict = attempt(game)
        except Refused as refusal:
            # The front's admission turned this one away; wait as it says
            # (within the run's time) and use the attempts left.
            print(f"solve: attempt {number}: {refusal}", file=sys.stderr)
            wait = re.search(r"try again in (\d+) s", str(refusal))
            time.sleep(min(float(wait.group(1)) if wait else 1.0,
                           max(0.0, deadline - time.monotonic())))
            verdict = b""
        except (OSError, EOFError, RuntimeError, ValueError) as error:
            # Refused, reset or timed out: a connection that failed is one
            # attempt, not the run.
            print(f"solve: attempt {number} failed: {error or type(error).__name__}",
                  file=sys.stderr)
            if isinstance(error, ConnectionError):
                time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
            verdict = b""
        finally:
            if game:
                game.close()
        if not verdict.startswith(REWARD_LEAD):
            continue
        got = verdict[len(REWARD_LEAD):].rstrip(b"\n")
        if got != reward:
            print("solve: the reward text differs from the configured one", file=sys.stderr)
            return 1
        successes += 1
        if not args.measure:
            print(f"solve: forged a MAC and got the reward in {number} attempt(s)")
            return 0
    if args.measure:
        print(f"solve: {successes} of {attempts} attempts succeeded "
              f"({100.0 * successes / attempts:.1f}%)")
        return 0 if successes else 1
    print(f"solve: no success in {attempts} attempts", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
