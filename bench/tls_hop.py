#!/usr/bin/env python3
"""What a TLS hop through haproxy costs a connection, against a plain TCP hop
through the same haproxy and against connecting to the front directly.

Starts deploy/serve (--proxy-from 127.0.0.1, and no per-source caps, so
that one client's many connections are all served however late the last
one's session ends) and Debian's haproxy running deploy/haproxy/rcbc-tls.cfg
after Debian's own global and defaults sections, as the tests do
(tests/deploy/terminator.py), with a plain TCP frontend beside it to the
same backend (send-proxy-v2). Then, in each of --rounds rounds, the three
ways in turn (their order rotating from round to round), --connections
connections one after another, each from 127.0.0.51: the time from starting
to connect to having the whole first menu (for TLS: TCP, a full handshake
with Python's default context, TLS 1.3, no session resumed, as none is by a
new pwntools remote(); then haproxy's connection to the front and the
session's start), then 4 (or, with --full-game, bench/load.py's full game:
three queries and Verify) and the connection's end; every connection's
bytes are checked. For each way it reports connect to menu p50 and p90;
haproxy's CPU per connection (its process's utime and stime, every thread,
from /proc/<pid>/stat); the front's own (its processes') and its sessions'
(as the server has reaped them); and the client's own (this script's
rusage). The ratios compare the medians over the rounds, all from this one
sitting.

Usage: bench/tls_hop.py [--exe build/rcbc-challenge] [--connections 300]
                        [--rounds 3] [--key ec|rsa] [--haproxy-threads N] [--full-game]
                        [-- extra options for rcbc-serve]
"""

import argparse
import pathlib
import resource
import socket
import ssl
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/deploy"))
from front import MENU, Server, free_port  # noqa: E402
from load import END, SCRIPT, TICK, cpu_seconds, percentile  # noqa: E402
from terminator import NAME, Terminator, make_certificate, missing, plain_frontend, recipe  # noqa: E402

SOURCE = "127.0.0.51"
WAYS = ("direct", "tcp", "tls")


def connect(way, ports, context):
    sock = socket.create_connection(("127.0.0.1", ports[way]), timeout=30, source_address=(SOURCE, 0))
    return context.wrap_socket(sock, server_hostname=NAME) if way == "tls" else sock


def one(way, ports, context, full):
    """One connection: the seconds from connecting to the whole menu."""
    start = time.perf_counter()
    sock = connect(way, ports, context)
    with sock:
        data = b""
        while not data.endswith(MENU):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        latency = time.perf_counter() - start
        sock.sendall(SCRIPT if full else b"4\n")
        while chunk := sock.recv(65536):
            data += chunk
    if not (data.startswith(MENU) and data.endswith(END) and data.count(b"MAC: ") == 2
            if full else data == MENU + b"Bye!\n"):
        raise WrongBytes(f"{way}: unexpected bytes {data[-200:]!r}")
    return latency


class WrongBytes(Exception):
    pass


def client_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def front_seconds(front):
    """The front's processes' own CPU."""
    return sum(cpu_seconds(pid)[0] for pid in front.front_pids)


def session_seconds(front):
    """The sessions' CPU, as the server has reaped them."""
    return cpu_seconds(front.server_pid)[1]


def measure(way, count, ports, context, front, haproxy_pid, full):
    def now():
        return (cpu_seconds(haproxy_pid)[0], front_seconds(front), session_seconds(front),
                client_seconds())
    before = now()
    latencies = [one(way, ports, context, full) for _ in range(count)]
    time.sleep(0.3)  # the last session reaped
    after = now()
    haproxy_ms, front_ms, session_ms, client_ms = (1e3 * (a - b) / count for a, b in zip(after, before))
    return {"p50": 1e3 * statistics.median(latencies), "p90": 1e3 * percentile(latencies, 0.9),
            "haproxy": haproxy_ms, "front": front_ms, "session": session_ms, "client": client_ms}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=str(ROOT / "build/rcbc-challenge"))
    parser.add_argument("--connections", type=int, default=300, help="connections per way and round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--key", choices=("ec", "rsa"), default="ec",
                        help="the certificate's key: ECDSA P-256 or RSA 2048")
    parser.add_argument("--haproxy-threads", type=int, metavar="N",
                        help="haproxy's nbthread (default: its own, a thread for each CPU)")
    parser.add_argument("--full-game", action="store_true",
                        help="after the menu, play bench/load.py's full game (three queries, "
                             "Verify) instead of leaving at once")
    parser.add_argument("extra", nargs="*", help="options for rcbc-serve, after --")
    args = parser.parse_args()
    if why := missing():
        sys.exit(f"tls_hop: {why}")
    with tempfile.TemporaryDirectory(prefix="rcbc-tls-hop-") as folder:
        folder = pathlib.Path(folder)
        front = Server(str(pathlib.Path(args.exe).resolve()), folder, "--proxy-from", "127.0.0.1",
                       "--max-per-source", "0", "--max-per-network", "0", "--rate-per-source", "0",
                       *args.extra)
        try:
            certificate, certs = make_certificate(folder, args.key)
            ports = {"direct": front.port, "tcp": free_port(), "tls": free_port()}
            config = recipe(ports["tls"], front.port, certs) + plain_frontend(ports["tcp"])
            if args.haproxy_threads:
                config += f"\nglobal\n    nbthread {args.haproxy_threads}\n"
            balancer = Terminator(folder, config, [ports["tcp"], ports["tls"]])
            try:
                context = ssl.create_default_context(cafile=str(certificate))
                for way in WAYS:  # warm: the first connections of each
                    for _ in range(5):
                        one(way, ports, context, args.full_game)
                rounds = {way: [] for way in WAYS}
                for number in range(args.rounds):
                    order = WAYS[number % 3:] + WAYS[:number % 3]
                    for way in order:
                        rounds[way].append(measure(way, args.connections, ports, context, front,
                                                   balancer.pid, args.full_game))
                        r = rounds[way][-1]
                        print(f"round {number + 1}, {way}: connect to menu p50 {r['p50']:.2f} ms, "
                              f"p90 {r['p90']:.2f} ms; CPU per connection: haproxy {r['haproxy']:.3f} ms, "
                              f"front {r['front']:.3f} ms, session {r['session']:.3f} ms, "
                              f"client {r['client']:.3f} ms")
            except WrongBytes as error:
                sys.exit(f"tls_hop: {error}\nhaproxy's log ends with:\n"
                         + "".join(balancer.log().splitlines(True)[-3:])
                         + "the front's log ends with:\n"
                         + "".join(front.log_path.read_text().splitlines(True)[-3:]))
            finally:
                balancer.stop()
        finally:
            front.stop()
    median = {way: {k: statistics.median(r[k] for r in rounds[way]) for k in rounds[way][0]}
              for way in WAYS}
    print(f"\nmedians of {args.rounds} rounds of {args.connections} connections"
          f"{', each a full game' if args.full_game else ''}, "
          f"certificate key {args.key}, haproxy threads {args.haproxy_threads or 'its own'}:")
    print("| way | connect to menu p50 / p90 | CPU per connection: haproxy | the front | "
          "the session | the client |")
    print("|---|---|---|---|---|---|")
    for way in WAYS:
        m = median[way]
        print(f"| {way} | {m['p50']:.2f} / {m['p90']:.2f} ms | {m['haproxy']:.2f} ms | "
              f"{m['front']:.2f} ms | {m['session']:.2f} ms | {m['client']:.2f} ms |")
    d, t, s = median["direct"], median["tcp"], median["tls"]
    print(f"connect to menu p50: tcp / direct {ratio(t['p50'], d['p50'])}, tls / direct "
          f"{ratio(s['p50'], d['p50'])}, tls / tcp {ratio(s['p50'], t['p50'])}")
    extra = s["haproxy"] - t["haproxy"]
    print(f"haproxy CPU per connection: tls / tcp {ratio(s['haproxy'], t['haproxy'])}; "
          f"TLS adds {extra:.2f} ms: {ratio(extra, s['front'])} × the front's own CPU and "
          f"{ratio(extra, s['front'] + s['session'])} × the front's and the session's together, "
          f"on the same connection")
    # The kernel counts CPU in clock ticks (10 ms here): fewer than a few
    # dozen over a way's connections make its CPU figures coarse.
    if min(t["haproxy"], s["front"]) * args.connections < 30 * 1e3 / TICK:
        print("(CPU figures from a few clock ticks only: raise --connections)")


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"


if __name__ == "__main__":
    main()
