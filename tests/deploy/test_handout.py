"""scripts/handout.sh: the players' archive holds exactly their files, is the
same byte for byte on every run, and its pow.py works on its own; the flag
reaches only the ctfcli file made at deploy time."""

import os
import subprocess
import sys
import tarfile

import pytest
import yaml

from front import ROOT

ARCHIVE = "rcbc-challenge.tar.gz"


def handout(out, *args):
    done = subprocess.run([str(ROOT / "scripts/handout.sh"), "--out", str(out), *args],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_archive_is_reproducible_and_holds_only_the_players_files(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    handout(first)
    handout(second)
    assert (first / ARCHIVE).read_bytes() == (second / ARCHIVE).read_bytes()
    assert sorted(os.listdir(first)) == [ARCHIVE]  # no challenge.yml without a flag

    with tarfile.open(first / ARCHIVE) as archive:
        members = archive.getmembers()
        assert [(m.name, m.mode, m.uid, m.gid, m.uname, m.gname) for m in members] == [
            ("rcbc-challenge", 0o755, 0, 0, "", ""),
            ("rcbc-challenge/README.md", 0o644, 0, 0, "", ""),
            ("rcbc-challenge/pow.py", 0o755, 0, 0, "", ""),
        ]
        assert len({m.mtime for m in members}) == 1
        assert archive.extractfile("rcbc-challenge/pow.py").read() == \
            (ROOT / "handout/pow.py").read_bytes()
        readme = archive.extractfile("rcbc-challenge/README.md").read().decode()
    # The description tells how to connect, what the game asks and what
    # pow.py is for.
    assert "nc HOST PORT" in readme and "Tovri" in readme and "pow.py" in readme


def test_the_players_pow_py_solves_a_challenge_from_the_archive_alone(tmp_path):
    handout(tmp_path)
    with tarfile.open(tmp_path / ARCHIVE) as archive:
        archive.extractall(tmp_path)
    pow_py = tmp_path / "rcbc-challenge/pow.py"
    env = {"PATH": os.environ["PATH"]}  # nothing of the repository on the path

    def run(*args):
        return subprocess.run([sys.executable, "-I", str(pow_py), *args], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=60)

    challenge = run("ask", "20").stdout.strip()
    answer = run("solve", challenge).stdout.strip()
    assert run("check", challenge, answer).returncode == 0
    assert run("check", challenge, answer[:-2] + ("AA" if answer[-2:] != "AA" else "BA")).returncode != 0


def test_the_flag_reaches_only_the_deploy_time_ctfcli_file(tmp_path):
    flag = "flag{handed-to-ctfd-only}"
    (tmp_path / "reward.txt").write_text(flag + "\n")
    handout(tmp_path / "dist", "--flag-from", str(tmp_path / "reward.txt"))

    committed = yaml.safe_load((ROOT / "challenge.yml").read_text())
    assert "flags" not in committed and flag not in (ROOT / "challenge.yml").read_text()
    assert committed["files"] == ["dist/" + ARCHIVE]
    assert {"name", "category", "description", "connection_info", "value", "attribution",
            "healthcheck"} <= committed.keys()

    made = tmp_path / "dist/challenge.yml"
    assert made.stat().st_mode & 0o777 == 0o600
    deployed = yaml.safe_load(made.read_text())
    assert deployed["flags"] == [flag] and deployed["files"] == [ARCHIVE]
    assert (tmp_path / "dist" / deployed["files"][0]).is_file()
    with tarfile.open(tmp_path / "dist" / ARCHIVE) as archive:
        assert all(flag.encode() not in archive.extractfile(m).read()
                   for m in archive.getmembers() if m.isfile())


@pytest.mark.parametrize("content, flag", [
    (b"flag{a}\n", "flag{a}"),
    (b"flag{a}\r\n", "flag{a}"),
    (b"flag{a}", "flag{a}"),
    (b" flag{a} \t\n", " flag{a} \t"),  # the service keeps other whitespace
    (b"flag{a}\n\n", None),            # two lines: the service refuses it
    (b"\n", None),
])
def test_the_ctfcli_flag_is_the_reward_as_the_service_reads_it(tmp_path, content, flag):
    (tmp_path / "reward.txt").write_bytes(content)
    done = subprocess.run([str(ROOT / "scripts/handout.sh"), "--out", str(tmp_path / "dist"),
                           "--flag-from", str(tmp_path / "reward.txt")],
                          capture_output=True, text=True, timeout=60)
    if flag is None:
        assert done.returncode != 0 and not (tmp_path / "dist/challenge.yml").exists()
        return
    assert done.returncode == 0, done.stderr
    assert yaml.safe_load((tmp_path / "dist/challenge.yml").read_text())["flags"] == [flag]


def test_ctfclis_health_check_wins_with_the_flag_of_the_file_beside_it(server, tmp_path):
    """As `ctf challenge healthcheck` runs it: from dist/, with the
    connection info, the flag only in dist/challenge.yml."""
    handout(tmp_path / "dist", "--flag-from", str(server.reward))
    made = tmp_path / "dist"
    deployed = yaml.safe_load((made / "challenge.yml").read_text())
    # Written outside the checkout: named absolutely, found from anywhere.
    assert os.path.isabs(deployed["healthcheck"]), deployed["healthcheck"]
    check = (made / deployed["healthcheck"]).resolve()
    assert check == ROOT / "solve/ctfcli_healthcheck.py" and os.access(check, os.X_OK)
    env = {k: v for k, v in os.environ.items() if not k.startswith("REWARD_TEXT")}
    for info, status in ((f"nc 127.0.0.1 {server.port}", 0), (f"127.0.0.1:{server.port}", 0)):
        done = subprocess.run([str(check), "--connection-info", info], cwd=made, env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == status, done.stderr
    # Another flag than the service's: the check fails.
    deployed["flags"] = ["flag{not-this-one}"]
    (made / "challenge.yml").write_text(yaml.safe_dump(deployed))
    done = subprocess.run([str(check), "--connection-info", f"nc 127.0.0.1 {server.port}"], cwd=made,
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "differs" in done.stderr
