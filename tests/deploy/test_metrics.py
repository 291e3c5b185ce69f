"""--metrics scraped by Debian's Prometheus: its series agree with the JSON log of the same run."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import pytest

from front import (MENU, ROOT, WORD_HEX, Server, free_port, read_all, run_solver, serve_env,
                   wait_for)

FAILED_GAME = f"2 {WORD_HEX}\n3 {WORD_HEX}ff 0011223344556677\n".encode()
# How the metrics name the ends this test's connections have.
END_LABELS = {"exit 0": "exit_0", "hangup": "hangup", "refused": "refused"}


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read().decode()


class Prometheus:
    """Debian's prometheus on a free loopback port, scraping |targets| every
    second as the job |job|, evaluating |rule_files| every second."""

    def __init__(self, tmp_path, *targets, job="rcbc", rule_files=()):
        self.port = free_port()
        config = tmp_path / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
            f"rule_files: {json.dumps([str(f) for f in rule_files])}\n"
            f"scrape_configs:\n  - job_name: {job}\n    static_configs:\n"
            f"      - targets: {json.dumps(list(targets))}\n")
        self.errors = tmp_path / "prometheus.txt"
        with open(self.errors, "wb") as out:
            self.proc = subprocess.Popen(
                ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        assert wait_for(self.ready, 30), self.errors.read_text()[-2000:]

    def ready(self):
        if self.proc.poll() is not None:
            return True  # the assertion after it says why
        try:
            return get(f"http://127.0.0.1:{self.port}/-/ready", 1).strip() != ""
        except OSError:
            return False

    def api(self, path, **params):
        answer = json.loads(get(f"http://127.0.0.1:{self.port}/api/v1/{path}?"
                                + urllib.parse.urlencode(params)))
        assert answer["status"] == "success", answer
        return answer["data"]

    def query(self, promql, keep=()):
        """The instant vector of |promql| as {the labels' values: value}; job
        and instance only where named in |keep|."""
        return {tuple(v for k, v in sorted(r["metric"].items())
                      if k not in ("__name__", "job", "instance") or k in keep):
                float(r["value"][1]) for r in self.api("query", query=promql)["result"]}

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=30)


def play(server, script, source="127.0.0.1"):
    with server.connect(source) as sock:
        sock.sendall(script)
        return read_all(sock)


@pytest.mark.skipif(shutil.which("prometheus") is None,
                    reason="prometheus is missing: scripts/setup.sh installs it")
def test_prometheus_scrapes_series_that_agree_with_the_log(exe, tmp_path):
    metrics_port = free_port()
    # The players here connect from 127.0.0.1, reserved for no health check:
    # every game is counted as a player's.
    server = Server(exe, tmp_path, "--max-per-source", "2", "--reserved-for", "none",
                    "--metrics", f"127.0.0.1:{metrics_port}")
    prometheus = None
    try:
        scrape = get(f"http://127.0.0.1:{metrics_port}/metrics")
        checked = subprocess.run(["promtool", "check", "metrics"], input=scrape, text=True,
                                 capture_output=True, timeout=30)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        assert get(f"http://127.0.0.1:{metrics_port}/livez") == "ok\n"
        prometheus = Prometheus(tmp_path, f"127.0.0.1:{metrics_port}")

        # Forged (and failed on the way), by the solver.
        solved = run_solver(server, "--attempts", "30", "--total-timeout", "60")
        assert solved.returncode == 0, solved.stderr
        # Failed, by hand.
        assert play(server, FAILED_GAME).endswith(b"Verification failed.\n")
        # Refused: two games held from one address, a third from it refused.
        held = [server.connect("127.0.0.5") for _ in range(2)]
        wait_for(lambda: len(server.services()) == 2, 10)
        for _ in range(3):
            assert play(server, b"", "127.0.0.5").startswith(b"Refused")
        for sock in held:
            sock.close()  # a hang-up

        games = None

        def scraped_all():
            nonlocal games
            games = server.events("session")
            seen = prometheus.query("sum(rcbc_sessions_total)")
            # A forged game, a failed one and two hang-ups at least; refusals
            # are not sessions.
            return seen and seen[()] == len(games) and len(games) >= 4

        assert wait_for(scraped_all, 30), (games, prometheus.query("rcbc_sessions_total"))
        assert prometheus.query('up{job="rcbc"}') == {(): 1.0}
        series = {
            "end": prometheus.query("rcbc_sessions_total"),
            "verdict": prometheus.query("rcbc_verdicts_total"),
            "limit": prometheus.query("rcbc_refusals_total"),
            "durations": prometheus.query("rcbc_session_duration_seconds_count"),
            "cpu": prometheus.query("rcbc_session_cpu_seconds_count"),
            "received": prometheus.query("rcbc_session_received_bytes_total"),
        }
    finally:
        if prometheus:
            prometheus.stop()
        server.stop()

    log = server.log()
    sessions = [e for e in log if e["event"] == "session"]
    played = [e for e in sessions if "confinement" in e]
    ends = {}
    for e in sessions:
        ends[END_LABELS[e["end"]]] = ends.get(END_LABELS[e["end"]], 0) + 1
    assert {k: v for (k,), v in series["end"].items() if v} == ends
    verdicts = {}
    for e in played:
        verdicts[e["verdict"]] = verdicts.get(e["verdict"], 0) + 1
    assert {k: v for (k,), v in series["verdict"].items() if v} == verdicts
    assert verdicts["forged"] == 1 and verdicts["failed"] >= 1
    refusals = {}
    for e in log:
        if e["event"] == "refused":
            refusals[e["limit"]] = refusals.get(e["limit"], 0) + e["count"]
    assert refusals == {"max-per-source": 3}
    assert {e["source"] for e in log if e["event"] == "refused"} == {"127.0.0.5"}
    assert {k: v for (k,), v in series["limit"].items() if v} == refusals
    assert series["durations"] == {(): len(played)}
    assert series["cpu"] == {(): len([e for e in played if "cpu_ms" in e])}
    assert series["received"] == {(): sum(e["bytes_in"] for e in sessions)}


@pytest.mark.skipif(shutil.which("promtool") is None,
                    reason="promtool is missing: scripts/setup.sh installs prometheus")
def test_the_alert_rules_load_and_pass_their_unit_tests():
    rules = ROOT / "deploy/prometheus"
    for command in (["check", "rules", "rules.yml"], ["test", "rules", "rules_test.yml"]):
        done = subprocess.run(["promtool", *command], cwd=rules, capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr


def scalar(prometheus, promql):
    found = prometheus.query(promql)
    return found.get((), None)


@pytest.mark.skipif(shutil.which("prometheus") is None,
                    reason="prometheus is missing: scripts/setup.sh installs it")
def test_the_health_check_is_watched_under_a_job_name_other_than_rcbc(exe, tmp_path):
    """The health check's own series and the front's count of its games
    agree, the alert rules evaluate without error on them as scraped through
    pod annotations ("kubernetes-pods"), every query of the Grafana dashboard
    returns data, and a front that stops shows as a front down and the
    health check's failures as unreachable."""
    metrics_port, health_port = free_port(), free_port()
    # The health check beside the front, from the address reserved for it.
    server = Server(exe, tmp_path, "--metrics", f"127.0.0.1:{metrics_port}", "--reserved-for", "127.0.0.1")
    check = subprocess.Popen(
        [sys.executable, str(ROOT / "deploy/healthcheck/healthcheck.py"), "--port", str(server.port),
         "--period", "1", "--bound", "5", "--listen-port", str(health_port)],
        env=serve_env(server.reward), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    front, health = f"127.0.0.1:{metrics_port}", f"127.0.0.1:{health_port}"
    prometheus = None
    try:
        prometheus = Prometheus(tmp_path, front, health, job="kubernetes-pods",
                                rule_files=[ROOT / "deploy/prometheus/rules.yml"])
        assert wait_for(lambda: (scalar(prometheus, "rcbc_healthcheck_wins_total") or 0) >= 2, 60)
        scrape = get(f"http://{health}/metrics")
        checked = subprocess.run(["promtool", "check", "metrics"], input=scrape, text=True,
                                 capture_output=True, timeout=30)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        assert get(f"http://{health}/healthz") == "ok"

        # Every query of the Grafana dashboard answers, with data.
        dashboard = json.loads((ROOT / "deploy/grafana/rcbc.json").read_text())
        queries = [t["expr"].replace("$__rate_interval", "1m")
                   for panel in dashboard["panels"] for t in panel["targets"]]
        assert queries
        empty = queries
        def all_answer():
            nonlocal empty
            empty = [q for q in empty if not prometheus.api("query", query=q)["result"]]
            return not empty
        assert wait_for(all_answer, 20), f"no data: {empty}"

        # Every win the health check counts is a reserved forgery at the
        # front, kept out of the players' verdicts (one more at most: a
        # forgery whose check was stopped before it counted the win).
        os.killpg(check.pid, signal.SIGTERM)
        check.wait(timeout=10)
        wins = "last_over_time(rcbc_healthcheck_wins_total[1m])"
        forged = 'sum(rcbc_reserved_verdicts_total{verdict="forged"})'
        assert wait_for(lambda: scalar(prometheus, forged) - scalar(prometheus, wins) in (0, 1), 10), \
            (prometheus.query(wins), prometheus.query(forged))
        assert scalar(prometheus, 'sum(rcbc_verdicts_total)') == 0
        assert scalar(prometheus, "last_over_time(rcbc_healthcheck_duration_seconds_count[1m])") \
            == scalar(prometheus, "last_over_time(rcbc_healthcheck_games_total[1m])")
        last_win = scalar(prometheus, "last_over_time(rcbc_healthcheck_last_win_timestamp_seconds[1m])")
        assert 0 < time.time() - last_win < 60

        # The rules evaluate cleanly on these series; of the two targets only
        # the front is one.
        rules = [r for g in prometheus.api("rules")["groups"] for r in g["rules"]]
        assert rules and all(r["health"] == "ok" for r in rules), \
            [(r["name"], r.get("lastError")) for r in rules if r["health"] != "ok"]
        assert prometheus.query("rcbc:front_target:up", keep=("instance",)) == {(front,): 1.0}

        # The health check again, with the front gone: unreachable, unready,
        # and the front counted down.
        server.stop()
        check = subprocess.Popen(check.args, env=serve_env(server.reward), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        assert wait_for(lambda: (scalar(prometheus,
                                        'sum(rcbc_healthcheck_failures_total{kind="unreachable"})') or 0) >= 1,
                        30)
        assert scalar(prometheus, "rcbc_healthcheck_healthy") == 0
        assert scalar(prometheus, "rcbc_healthcheck_wins_total") == 0
        assert wait_for(lambda: prometheus.query("rcbc:front_target:up == 0",
                                                 keep=("instance",)) == {(front,): 0.0}, 10)
    finally:
        if check.poll() is None:
            os.killpg(check.pid, signal.SIGTERM)
            check.wait(timeout=10)
        if prometheus:
            prometheus.stop()
        server.stop()


def test_scrapers_that_hang_hold_up_neither_games_nor_the_next_scrape(exe, tmp_path):
    import socket
    metrics_port = free_port()
    server = Server(exe, tmp_path, "--reserved-for", "none", "--metrics", f"127.0.0.1:{metrics_port}")
    try:
        # More idle scrapers than are served at once, one half-way through a request.
        idle = [socket.create_connection(("127.0.0.1", metrics_port), timeout=10) for _ in range(12)]
        idle[0].sendall(b"GET /metrics HTTP/1.1\r\n")
        # The four oldest gave their places to the last four at once.
        assert [sock.recv(1) for sock in idle[:4]] == [b""] * 4
        # A game plays meanwhile.
        assert play(server, b"4\n").endswith(b"\n")
        # Within the deadline for a request (2 s), the hanging ones are
        # closed, and a scrape is answered; the game counts once its process
        # is reaped, which may come just after the player sees the close.
        for sock in idle[4:]:
            sock.settimeout(15)
            assert sock.recv(1) == b""
        assert wait_for(lambda: 'rcbc_sessions_total{end="exit_0"} 1' in
                        get(f"http://127.0.0.1:{metrics_port}/metrics"), 10)
        # An oversized or malformed request is answered 400, another path 404, not GET 405.
        for request, status in ((b"GET /" + b"x" * 4092, b"400"), (b"BREW\r\n\r\n", b"400"),
                                (b"GET /nope HTTP/1.0\r\n\r\n", b"404"),
                                (b"POST /metrics HTTP/1.0\r\n\r\n", b"405")):
            with socket.create_connection(("127.0.0.1", metrics_port), timeout=10) as sock:
                sock.sendall(request)
                assert read_all(sock).split(b" ")[1] == status, request[:20]
    finally:
        server.stop()
