#!/usr/bin/python3
"""ctfcli's health check (`ctf challenge healthcheck`): plays solve/solve.py
against the address ctfcli passes and exits 0 when the game hands out the
flag.

  ctfcli_healthcheck.py --connection-info "nc rcbc.example.org 1337"

ctfcli runs it from the challenge's folder with the challenge's
connection_info, "nc HOST PORT" or "HOST:PORT". The flag it expects is
REWARD_TEXT or REWARD_TEXT_FILE where set, as for the solver; otherwise the
first of the `flags` in challenge.yml beside it (scripts/handout.sh
--flag-from writes them into dist/challenge.yml).
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys

SOLVER = pathlib.Path(__file__).resolve().parent / "solve.py"


def address(connection_info):
    """HOST and PORT from "nc HOST PORT", "HOST PORT" or "HOST:PORT"."""
    words = connection_info.split()
    if words and words[0] in ("nc", "ncat", "netcat"):
        words = words[1:]
    if len(words) == 1 and re.fullmatch(r"\[?[^\s\]]+\]?:\d+", words[0]):
        words = words[0].rsplit(":", 1)
    if len(words) != 2 or not words[1].isdigit():
        sys.exit(f"ctfcli_healthcheck: cannot read an address from {connection_info!r}")
    return words[0].strip("[]"), words[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connection-info", required=True)
    args = parser.parse_args()
    host, port = address(args.connection_info)
    env = dict(os.environ)
    if "REWARD_TEXT" not in env and "REWARD_TEXT_FILE" not in env:
        import yaml
        found = pathlib.Path("challenge.yml")
        flags = yaml.safe_load(found.read_text()).get("flags") if found.exists() else None
        if not flags:
            sys.exit("ctfcli_healthcheck: no flag: set REWARD_TEXT_FILE, or run from a folder whose "
                     "challenge.yml has flags (scripts/handout.sh --flag-from)")
        flag = flags[0]
        env["REWARD_TEXT"] = flag if isinstance(flag, str) else flag["content"]
    return subprocess.run([sys.executable, str(SOLVER), "--host", host, "--port", port],
                          env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
