#!/usr/bin/env python3
"""Whole-process cost of the largest messages the service accepts.

Builds the inputs once (in --dir), then measures:

  throughput  one Generate MAC of a --hex-chars long message fed from a file
              (choice 2, the token, choice 4): wall time, MB/s of decoded
              message, peak RSS, and the ratio to OpenSSL's own
              Camellia-128-CBC (`openssl enc -nopad`, zero key and IV) over the
              same decoded bytes, run in turn with it;
  maximal     three Generate MAC requests, a Verify message and a MAC token,
              each --hex-chars long: peak RSS and wall time.

It first prints the processor features that matter here and whether
OpenSSL uses them. --without-sha masks the SHA extensions off for OpenSSL, in
the service and the reference alike (OPENSSL_ia32cap), so that a machine with
them measures as one without, and checks that the mask takes effect.

Usage: bench/whole_run.py [--exe build/rcbc-challenge] [--hex-chars 1073741824]
                          [--runs 3] [--dir /tmp/rcbc-bench] [--without-sha]
                          [--no-maximal]
"""

import argparse
import os
import pathlib
import platform
import re
import statistics
import subprocess
import tempfile
import time

WORD = b"Tovri".hex().encode()
READ_CAP = 1 << 30  # characters per read
# OPENSSL_ia32cap: keep the first word, clear CPUID leaf 7's SHA bit (EBX 29).
WITHOUT_SHA = ":~0x20000000"
FEATURES = {"x86_64": ("sha_ni", "avx2", "avx512f", "aes", "pclmulqdq", "vpclmulqdq"),
            "aarch64": ("sha2", "aes", "pmull")}


def sha256_rate(env):
    """OpenSSL's SHA-256 speed on 16 KiB blocks, in MB/s."""
    out = subprocess.run(["openssl", "speed", "-seconds", "1", "-bytes", "16384", "-evp",
                          "sha256"], env=env, capture_output=True, text=True, check=True).stdout
    return float(re.search(r"^sha256\s+([\d.]+)k", out, re.M).group(1)) / 1000


def report_features(env):
    """Prints the processor's relevant features and, where SHA is masked off,
    checks that OpenSSL no longer uses it."""
    with open("/proc/cpuinfo") as info:
        lines = info.read().splitlines()
    flags = {flag for line in lines if re.match(r"(flags|Features)\s*:", line)
             for flag in line.split(":", 1)[1].split()}
    model = next((line.split(":", 1)[1].strip() for line in lines
                  if line.startswith("model name")), platform.machine())
    wanted = FEATURES.get(platform.machine(), ())
    print(f"processor: {model}; {platform.machine()}, has: "
          f"{' '.join(f for f in wanted if f in flags) or '-'}; lacks: "
          f"{' '.join(f for f in wanted if f not in flags) or '-'}")
    if "OPENSSL_ia32cap" in env:
        plain = dict(env)
        del plain["OPENSSL_ia32cap"]
        full, masked = sha256_rate(plain), sha256_rate(env)
        print(f"OPENSSL_ia32cap={env['OPENSSL_ia32cap']}: OpenSSL's SHA-256 runs at "
              f"{masked:.0f} MB/s, {full:.0f} MB/s without the mask")
        if "sha_ni" in flags and masked > 0.8 * full:
            raise SystemExit("the SHA mask did not take effect")


def write_token(path, hex_chars, head, filler, end=b"\n"):
    """A hex token of exactly |hex_chars| characters: |head|, then |filler|
    repeated, then |end|."""
    chunk = filler * (1 << 20 // len(filler))
    with open(path, "wb") as out:
        out.write(head)
        left = hex_chars - len(head)
        while left:
            n = min(left, len(chunk))
            out.write(chunk[:n])
            left -= n
        out.write(end)


def prepare(directory, hex_chars):
    directory.mkdir(parents=True, exist_ok=True)
    stamp = directory / f"ready-v2-{hex_chars}"
    files = {name: directory / f"{name}-{hex_chars}" for name in ("query", "other", "decoded")}
    if stamp.exists():
        return files
    write_token(files["query"], hex_chars, WORD, b"0123456789abcdef")
    # A read's cap counts the whitespace it skips, so at the cap the MAC token
    # follows this one directly: the Verify read is cut there and the MAC read
    # starts on the MAC's first digit.
    end = b"" if hex_chars == READ_CAP else b"\n"
    write_token(files["other"], hex_chars, b"", b"fedcba9876543210", end=end)
    with open(files["query"], "rb") as src, open(files["decoded"], "wb") as out:
        while True:
            block = src.read(1 << 20).strip()
            if not block:
                break
            out.write(bytes.fromhex(block.decode()))
    stamp.touch()
    return files


def timed(argv, stdin, env=None):
    """Runs argv under /usr/bin/time with |stdin| (a file object or a pipe end)
    as standard input; gives (wall seconds, peak RSS KiB, output)."""
    report = tempfile.NamedTemporaryFile("r")
    start = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv,
                            stdin=stdin, stdout=subprocess.PIPE, env=env)
    return proc, (report, start)


def finish(proc, timing):
    report, start = timing
    output = proc.stdout.read()
    if proc.wait() != 0:
        raise SystemExit(f"{proc.args} exited {proc.returncode}")
    wall = time.perf_counter() - start
    with report:
        rss = int(report.read().split()[-1])
    return wall, rss, output


def run_file(argv, path, env=None):
    """Runs argv with a file as standard input, as a player's script would."""
    with open(path, "rb") as f:
        proc, report = timed(argv, f, env)
        return finish(proc, report)


def run_streamed(argv, parts, env=None):
    """Runs argv with the concatenation of |parts| (byte strings and file
    paths) written to its standard input through a pipe."""
    read_end, write_end = os.pipe()
    proc, report = timed(argv, read_end, env)
    os.close(read_end)
    with os.fdopen(write_end, "wb", buffering=0) as pipe:
        for part in parts:
            if isinstance(part, bytes):
                pipe.write(part)
                continue
            with open(part, "rb") as f:
                while block := f.read(1 << 20):
                    pipe.write(block)
        pipe.close()
        return finish(proc, report)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default="build/rcbc-challenge")
    parser.add_argument("--hex-chars", type=int, default=READ_CAP)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default="/tmp/rcbc-bench")
    parser.add_argument("--without-sha", action="store_true",
                        help="mask the SHA extensions off for OpenSSL")
    parser.add_argument("--no-maximal", action="store_true",
                        help="measure the throughput only")
    args = parser.parse_args()
    assert args.hex_chars % 2 == 0 and 16 <= args.hex_chars <= READ_CAP
    exe = os.path.abspath(args.exe)
    env = dict(os.environ, REWARD_TEXT="flag{bench}")
    env.pop("REWARD_TEXT_FILE", None)
    if args.without_sha:
        env["OPENSSL_ia32cap"] = WITHOUT_SHA
    report_features(env)
    files = prepare(pathlib.Path(args.dir), args.hex_chars)

    session = pathlib.Path(args.dir) / f"session-{args.hex_chars}"
    if not session.exists():
        with open(session, "wb") as out:
            out.write(b"2\n")
            with open(files["query"], "rb") as f:
                while block := f.read(1 << 20):
                    out.write(block)
            out.write(b"4\n")

    zero = "0" * 32
    openssl = ["openssl", "enc", "-camellia-128-cbc", "-nopad", "-K", zero, "-iv", zero,
               "-in", str(files["decoded"]), "-out", "/dev/null"]
    service_times, reference_times, ratios, rss = [], [], [], []
    for _ in range(args.runs):
        t, r, _ = run_file([exe], session, env)
        reference, _, _ = run_file(openssl, "/dev/null", env)
        service_times.append(t)
        reference_times.append(reference)
        ratios.append(t / reference)
        rss.append(r)
    decoded_mb = args.hex_chars / 2 / 1e6
    t = statistics.median(service_times)
    print(f"throughput ({args.hex_chars} hex characters, {decoded_mb:.1f} MB decoded), "
          f"median of {args.runs}:")
    print(f"  service: {t:.3f} s wall, {decoded_mb / t:.1f} MB/s, peak RSS {max(rss)} KiB")
    print(f"  openssl enc -camellia-128-cbc over the same bytes: "
          f"{statistics.median(reference_times):.3f} s")
    print(f"  ratio service / openssl: {statistics.median(ratios):.3f} "
          f"(min {min(ratios):.3f}, max {max(ratios):.3f})")

    if args.no_maximal:
        return
    mac_token = files["query"]
    parts = [b"2\n", files["query"], b"2\n", files["query"], b"2\n", files["query"],
             b"3\n", files["other"], mac_token]
    t, r, output = run_streamed([exe], parts, env)
    assert output.count(b"MAC: ") == 3 and output.endswith(b"Verification failed.\n"), output[-200:]
    print(f"maximal session (3 x Generate MAC, a Verify message and a MAC token, "
          f"{args.hex_chars} hex characters each): {t:.3f} s wall, peak RSS {r} KiB")


if __name__ == "__main__":
    main()
