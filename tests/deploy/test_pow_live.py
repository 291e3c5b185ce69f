"""The organisers' levers on the proof of work while the front runs: its
difficulty changed through a file, and the signed pass their health check
answers it with (kCTF's form: "b." and the hex of `openssl dgst -sha256
-sign` over the challenge text)."""

import os
import re
import subprocess
import sys
import urllib.request

import pytest

from front import MENU, ROOT, Server, free_port, read_all, read_until, serve_env, wait_for

sys.path.insert(0, str(ROOT / "handout"))
import pow as proof_of_work  # noqa: E402

PROMPT = b"Solution? "
WRONG = b"Proof of work: wrong answer.\n"


def ask(server, source="127.0.0.1"):
    """A new connection at the proof of work: (socket, challenge text)."""
    sock = server.connect(source)
    banner = read_until(sock, PROMPT)
    found = re.search(rb"python3 pow\.py solve (s\.\S+)\n", banner)
    assert found, banner
    return sock, found.group(1).decode()


def rounds_of(challenge):
    return proof_of_work.parse_challenge(challenge)[0]


def enter(sock, challenge):
    """Answers |challenge| and reads the menu."""
    sock.sendall(proof_of_work.solve(challenge).encode() + b"\n")
    assert read_until(sock, MENU).endswith(MENU)


def gauge(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
        text = answer.read().decode()
    return {m[0]: float(m[1]) for m in re.findall(r"^(rcbc_pow_\S+) (\S+)$", text, re.M)}


def seen_within(server, rounds, seconds):
    """Whether a new connection is asked |rounds| within |seconds|; closes
    every connection it opens."""
    def asked():
        sock, challenge = ask(server)
        sock.close()
        return rounds_of(challenge) == rounds
    return wait_for(asked, seconds)


def swap_configmap(folder, rounds, serial):
    """Updates |folder| as the kubelet updates a ConfigMap's volume: the
    data in a new folder, then the ..data link renamed onto it at once."""
    data = folder / f"..2026_12_18_{serial}"
    data.mkdir()
    (data / "difficulty").write_text(f"{rounds}\n")
    (folder / "..data_tmp").symlink_to(data.name)
    os.replace(folder / "..data_tmp", folder / "..data")


@pytest.mark.parametrize("mode", [[], ["--no-namespaces"]], ids=["namespaces", "no-namespaces"])
def test_the_difficulty_file_changes_new_connections_and_ends_no_game(exe, tmp_path, mode):
    folder = tmp_path / "pow"
    folder.mkdir()
    swap_configmap(folder, 20, 1)
    (folder / "difficulty").symlink_to("..data/difficulty")
    metrics = free_port()
    server = Server(exe, tmp_path, *mode, "--pow-difficulty-file", str(folder / "difficulty"),
                    "--metrics", f"127.0.0.1:{metrics}", "--idle-timeout", "60")
    held = []
    try:
        [start] = server.events("start")
        assert (start["pow_difficulty"], start["pow_difficulty_file"]) == (20, str(folder / "difficulty"))
        # Two games live and one connection owing its work when it changes.
        for source in ("127.0.0.2", "127.0.0.3"):
            sock, challenge = ask(server, source)
            assert rounds_of(challenge) == 20
            enter(sock, challenge)
            held.append(sock)
        owing, owed = ask(server, "127.0.0.4")
        held.append(owing)

        # The kubelet's swap of the ConfigMap's folder.
        swap_configmap(folder, 60, 2)
        assert seen_within(server, 60, 1.0)
        # An organiser's rewrite in place, of the file the link ends at.
        target = folder / "..data" / "difficulty"
        target.write_text("40")
        assert seen_within(server, 40, 1.0)
        assert gauge(metrics)["rcbc_pow_difficulty"] == 40
        # A bad value is logged with why, and the last good one stays.
        for bad, why in (("fast\n", "not a whole number of rounds: fast"),
                         ("2000000\n", "above the most"), ("", "the file is empty")):
            target.write_text(bad)
            assert wait_for(lambda: any(why in e.get("error", "") for e in server.events("pow-difficulty")), 2)
            sock, challenge = ask(server)
            sock.close()
            assert rounds_of(challenge) == 40
        target.unlink()
        assert wait_for(lambda: any("No such file" in e.get("error", "")
                                    for e in server.events("pow-difficulty")), 2)

        # The one owing its work keeps the challenge it was given.
        enter(owing, owed)
        # Every game goes on as it was.
        for sock in held:
            sock.sendall(b"4\n")
            assert read_all(sock) == b"Bye!\n"
        assert wait_for(lambda: len([g for g in server.events("session") if g["admission"] == "accepted"]) == 3, 10)
    finally:
        for sock in held:
            sock.close()
        server.stop()
    games = [g for g in server.events("session") if g["admission"] == "accepted"]
    assert sorted(g["end"] for g in games) == ["exit 0"] * 3
    changes = [(e["previous"], e["rounds"]) for e in server.events("pow-difficulty") if "previous" in e]
    assert changes == [(20, 60), (60, 40)]
    # (An in-place rewrite read between its truncation and its write is
    # one more "empty", kept like the others.)
    kept = [e for e in server.events("pow-difficulty") if e.get("kept")]
    assert all(e["rounds"] in (60, 40) and e["cause"] == "file" for e in kept)
    assert {e["error"].split(":")[0] for e in kept if e["rounds"] == 40} >= {
        "not a whole number of rounds", "2000000 rounds is above the most, 1000000", "the file is empty",
        "cannot read it"}


@pytest.mark.parametrize("content, why", [("", "the file is empty"), ("x", "not a whole number")])
def test_a_front_whose_difficulty_file_is_bad_at_start_says_so_and_does_not_start(exe, tmp_path, content, why):
    path = tmp_path / "difficulty"
    path.write_text(content)
    done = subprocess.run([str(ROOT / "deploy/serve"), "--port", str(free_port()), "--exe", exe,
                           "--pow-difficulty-file", str(path)],
                          env=serve_env(ROOT / "deploy/sample_reward.txt"), capture_output=True,
                          text=True, timeout=20)
    assert done.returncode == 1
    assert f"--pow-difficulty-file {path}: {why}" in done.stderr and "echo 1500 >" in done.stderr


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True, timeout=30).stdout


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Private and public PEM files for each kind of key, and a stranger's."""
    folder = tmp_path_factory.mktemp("keys")
    made = {}
    for name, algorithm in (("rsa", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]),
                            ("ec", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                            ("ed25519", ["-algorithm", "ED25519"]),
                            ("stranger", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"])):
        private, public = folder / f"{name}.pem", folder / f"{name}.pub"
        openssl("genpkey", *algorithm, "-out", str(private))
        openssl("pkey", "-in", str(private), "-pubout", "-out", str(public))
        made[name] = (private, public)
    return made


def signed(private, challenge, tmp_path):
    """The pass as the organisers' tools make it with the openssl command."""
    if "ed25519" in private.name:
        message = tmp_path / "challenge"
        message.write_text(challenge)  # no line end: the text as shown
        signature = openssl("pkeyutl", "-sign", "-rawin", "-inkey", str(private), "-in", str(message))
    else:
        signature = openssl("dgst", "-sha256", "-sign", str(private), data=challenge.encode())
    return "b." + signature.hex()


@pytest.mark.parametrize("kind", ["rsa", "ec", "ed25519"])
def test_a_signed_pass_gets_in_as_the_health_check_and_a_bad_one_as_a_wrong_answer(exe, tmp_path, keys, kind):
    private, public = keys[kind]
    metrics = free_port()
    server = Server(exe, tmp_path, "--pow-difficulty", "1500", "--pow-bypass-key", str(public),
                    "--max-sessions", "1", "--metrics", f"127.0.0.1:{metrics}")
    passes = []
    try:
        assert server.events("start")[0]["pow_bypass_key"].split()[0] == {"rsa": "RSA", "ec": "EC"}.get(
            kind, "ED25519")
        # A player fills the one slot; the signed pass still gets in, from
        # the reserve, as the operators' own.
        player, challenge = ask(server, "127.0.0.2")
        player.sendall(signed(keys["stranger"][0], challenge, tmp_path).encode() + b"\n")
        assert read_all(player) == WRONG
        player.close()
        player, challenge = ask(server, "127.0.0.2")
        enter(player, challenge)
        sock, challenge = ask(server, "127.0.0.3")
        answer = signed(private, challenge, tmp_path)
        passes.append(answer)
        sock.sendall(answer.encode() + b"\n")
        assert read_until(sock, MENU).endswith(MENU)
        sock.sendall(b"4\n")
        assert read_all(sock) == b"Bye!\n"
        sock.close()
        # A pass is for its own challenge only; cut short, or junk, it is a
        # wrong answer.
        sock, challenge = ask(server, "127.0.0.4")
        good = signed(private, challenge, tmp_path)
        passes.append(good)
        for bad in (answer, good[:-2], good[:-1], "b." + "zz" * 40, "b.", "b." + "00" * 200):
            sock.sendall(bad.encode() + b"\n")
            assert read_all(sock) == WRONG, bad
            sock.close()
            sock, challenge = ask(server, "127.0.0.4")
        sock.close()
        checks = gauge(metrics)
        player.sendall(b"4\n")
        assert read_all(player) == b"Bye!\n"
        server.sessions(10)
    finally:
        server.stop()
    assert checks['rcbc_pow_checks_total{result="signed"}'] == 1
    assert checks['rcbc_pow_checks_total{result="signed_wrong"}'] == 7
    assert checks['rcbc_pow_checks_total{result="valid"}'] == 1
    log = server.log_path.read_text()
    assert not any(p[2:] in log for p in passes)  # no signature is ever logged
    sessions = server.events("session")
    [let_in] = [s for s in sessions if s.get("pow_pass") == "signed"]
    assert let_in["reserved"] is True and let_in["end"] == "exit 0"
    refused = [s for s in sessions if s.get("error") == "the signed pass did not verify"]
    assert len(refused) == 7 and all(s["end"] == "pow-wrong" for s in refused)


def test_the_health_check_passes_anywhere_with_the_signed_pass(exe, tmp_path, keys):
    private, public = keys["ec"]
    # Nothing reserved: the check is known by its key alone.
    server = Server(exe, tmp_path, "--pow-difficulty", "1500", "--pow-bypass-key", str(public))
    health = free_port()
    check = subprocess.Popen(
        [sys.executable, str(ROOT / "deploy/healthcheck/healthcheck.py"), "--port", str(server.port),
         "--period", "1", "--bound", "10", "--listen-port", str(health),
         "--pow-bypass-key", str(private)],
        env=serve_env(server.reward), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)

    def healthy():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{health}/healthz", timeout=2) as answer:
                return answer.status == 200
        except OSError:
            return False
    try:
        assert wait_for(healthy, 60)
    finally:
        check.terminate()
        check.wait(timeout=10)
        server.stop()
    games = [s for s in server.events("session") if s.get("verdict") == "forged"]
    assert games and all(s["reserved"] and s["pow_pass"] == "signed" for s in games)
