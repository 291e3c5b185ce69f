"""The images under Debian's Docker (docker.io), as organisers on one machine
run them: a daemon started here on a socket, data root, exec root and bridge
of its own (it leaves the host's firewall alone), the podman-built images
and base loaded into it, deploy/README.md's `docker run` lines played and
their front killed, and the guide's Compose command run as written, its
build by Debian's docker-compose 1.29 (the classic builder) included.

Run by scripts/test.sh after scripts/images.sh has built
localhost/rcbc-challenge and localhost/rcbc-healthcheck.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import REWARD
from conftest import rewrite_as_an_editor, rewrite_in_place
from test_images import (ROOT, free_port, health_wins_after, healthz, log_with_a_forgery,
                         readme_layout, solve, wait_until)

DOCKER = "/usr/bin/docker"  # Debian's client, whatever else is on the PATH
COMPOSE = "/usr/bin/docker-compose"
BRIDGE, GATEWAY = "rcbcdock0", "172.31.250.1"
IMAGES = {"localhost/rcbc-challenge:latest": "rcbc-challenge:latest",
          "localhost/rcbc-healthcheck:latest": "rcbc-healthcheck:latest",
          # What Compose's build starts from here (RCBC_BASE_IMAGE).
          "localhost/rcbc-base:bookworm": "localhost/rcbc-base:bookworm"}


def run(*command, env=None, check=True, timeout=180, **kwargs):
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout,
                          **kwargs)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(command)}: {done.stdout}{done.stderr}")
    return done


@pytest.fixture(scope="module")
def docker():
    """DOCKER_HOST for a daemon of this test's own, holding the images."""
    for program in (DOCKER, "/usr/sbin/dockerd", COMPOSE):
        assert os.access(program, os.X_OK), f"{program}: scripts/setup.sh installs docker.io"
    # A short folder: containerd's sockets live under the exec root.
    root = tempfile.mkdtemp(prefix="rcbcd.", dir="/tmp")
    run("ip", "link", "add", BRIDGE, "type", "bridge")
    run("ip", "addr", "add", f"{GATEWAY}/24", "dev", BRIDGE)
    run("ip", "link", "set", BRIDGE, "up")
    env = dict(os.environ, DOCKER_HOST=f"unix://{root}/docker.sock")
    with open(f"{root}/dockerd.log", "w") as log:
        daemon = subprocess.Popen(
            ["/usr/sbin/dockerd", "--data-root", f"{root}/data", "--exec-root", f"{root}/exec",
             "--host", env["DOCKER_HOST"], "--pidfile", f"{root}/dockerd.pid",
             "--bridge", BRIDGE, "--iptables=false", "--ip-forward=false", "--ip-masq=false"],
            stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_until("the Docker daemon",
                   lambda: run(DOCKER, "info", env=env, check=False, timeout=10).returncode == 0, 60)
        for podman_name, docker_name in IMAGES.items():
            saved = f"{root}/image.tar"
            run("podman", "save", "--output", saved, podman_name)
            run(DOCKER, "load", "--input", saved, env=env)
            os.unlink(saved)
            run(DOCKER, "tag", podman_name, docker_name, env=env)
        yield env
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=60)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait(timeout=10)
        run("ip", "link", "delete", BRIDGE, check=False)
        # The daemon binds its network namespace under its exec root and
        # leaves it mounted when it stops: nothing of it stays on the host.
        with open("/proc/self/mountinfo") as mounts:
            points = [line.split()[4] for line in mounts]
        for point in reversed(points):
            if point.startswith(root + "/"):
                run("umount", "--lazy", point, check=False)
        shutil.rmtree(root, ignore_errors=True)


def get(url):
    import urllib.request
    with urllib.request.urlopen(url, timeout=5) as answer:
        return answer.read().decode()


def reserved_forgeries(port):
    """The front's count of the health check's won games, None while its
    metrics do not answer: after a restart it counts from 0 again."""
    try:
        text = get(f"http://127.0.0.1:{port}/metrics")
    except OSError:
        return None
    found = re.search(r'^rcbc_reserved_verdicts_total\{verdict="forged"\} (\d+)', text, re.M)
    return int(found.group(1))


def kill_and_wait_for_restart(container, docker):
    """kill -9 of the container's first process; Docker's restart policy
    must bring it back."""
    pid = int(run(DOCKER, "inspect", "--format", "{{.State.Pid}}", container, env=docker).stdout)
    os.kill(pid, signal.SIGKILL)
    wait_until("the restart", lambda: run(
        DOCKER, "inspect", "--format", "{{.RestartCount}} {{.State.Running}}", container,
        env=docker).stdout.split() == ["1", "true"], 30)


def test_the_guides_docker_run_lines_survive_a_crash_of_the_front(docker, reward):
    prefix = "rcbc-docker"
    game, metrics, health = free_port(), free_port(), free_port()
    commands = readme_layout(DOCKER, reward, prefix, game, metrics, health)
    cleanup = [[DOCKER, "rm", "--force", f"{prefix}-health", prefix], [DOCKER, "network", "rm", prefix]]
    try:
        for command in commands:
            run(*command, env=docker, cwd=ROOT)
        wait_until("200 from /healthz", lambda: healthz(health) == (200, b"ok"), 90)
        done = solve(game, reward)
        assert done.returncode == 0, done.stderr
        log = log_with_a_forgery(lambda: run(DOCKER, "logs", prefix, env=docker).stdout)
        assert REWARD not in log
        # The health check from its own address, the front reserving it; a
        # player through the published port as the network's gateway
        # (docker-proxy relays it).
        peers = set(re.findall(r'"peer":"([^"]+):\d+"', log))
        assert peers == {"172.30.58.3", "172.30.58.1"}, peers
        assert [run(DOCKER, "exec", prefix, "id", flag, env=docker).stdout.strip()
                for flag in ("-u", "-g")] == ["10001", "10001"]
        assert reserved_forgeries(metrics) >= 1
        # Under the guide's seccomp profile, not unconfined, with namespaces.
        start = re.search(r'\{"event":"start".*\}', log).group(0)
        assert '"confinement":"namespaces"' in start, start
        options = run(DOCKER, "inspect", "--format", "{{json .HostConfig.SecurityOpt}}", prefix,
                      env=docker).stdout
        assert "seccomp=unconfined" not in options and '\\"sethostname\\"' in options, options
        config = run(DOCKER, "inspect", "--format", "{{json .HostConfig.LogConfig}}", prefix,
                     env=docker).stdout
        assert '"max-size":"20m"' in config and '"max-file":"5"' in config, config

        # The front dies: Docker restarts it at the same address, and the
        # health check, left running, wins against the new front.
        kill_and_wait_for_restart(prefix, docker)
        wait_until("a health-check win at the restarted front",
                   lambda: (reserved_forgeries(metrics) or 0) >= 1, 90)
        assert healthz(health) == (200, b"ok")

        # `docker kill` is the operator's own stop: the front stays down
        # (as the guide says) until `docker start`.
        run(DOCKER, "kill", prefix, env=docker)
        time.sleep(5)
        assert run(DOCKER, "inspect", "--format", "{{.State.Running}}", prefix,
                   env=docker).stdout.strip() == "false"
        run(DOCKER, "start", prefix, env=docker)
        wait_until("a health-check win after docker start",
                   lambda: (reserved_forgeries(metrics) or 0) >= 1, 90)

        # The health check ends on the engine's SIGTERM (exit 0), not on the
        # SIGKILL that follows 10 s later (137).
        run(DOCKER, "stop", f"{prefix}-health", env=docker)
        assert run(DOCKER, "inspect", "--format", "{{.State.ExitCode}}", f"{prefix}-health",
                   env=docker).stdout.strip() == "0"
    finally:
        for command in cleanup:
            run(*command, env=docker, check=False)


def guide_compose_lines():
    """The lines of deploy/README.md's Compose block: those that set up and
    start it, and the one that follows the log."""
    text = (ROOT / "deploy/README.md").read_text()
    block = re.search(r"## Compose\n.*?```sh\n(.*?)```", text, re.S).group(1)
    lines = [line.split("  #", 1)[0].strip() for line in block.splitlines()]
    setup = [line for line in lines if line.startswith("mkdir ") or " up -d --build" in line]
    assert len(setup) == 2 and " docker-compose -f deploy/compose.yaml up" in setup[1], lines
    follow = [line for line in lines if line.startswith("docker logs -f")]
    assert len(follow) == 1, lines
    return setup, follow[0]


def test_the_guides_compose_command_builds_serves_and_restarts(docker, tmp_path):
    game, metrics, health = free_port(), free_port(), free_port()
    # The guide keeps the reward in reward.txt at the repository's root and
    # copies it into secret/ (.gitignore holds both names); an organiser's
    # own are used as they are, and then not rewritten.
    reward, folder = ROOT / "reward.txt", ROOT / "secret"
    made_reward, made_folder = not reward.exists(), not folder.exists()
    if made_reward:
        reward.write_text(REWARD + "\n")
    env = {k: v for k, v in docker.items()
           if k not in ("DOCKER_BUILDKIT", "COMPOSE_DOCKER_CLI_BUILD", "RCBC_SECRET", "RCBC_SECCOMP")}
    env.update(COMPOSE_PROJECT_NAME="rcbctest", RCBC_PORT=str(game), RCBC_METRICS_PORT=str(metrics),
               RCBC_HEALTH_PORT=str(health), RCBC_BASE_IMAGE="localhost/rcbc-base:bookworm",
               RCBC_BUILD_NETWORK="host")
    compose = [COMPOSE, "--file", str(ROOT / "deploy/compose.yaml")]
    setup, follow = guide_compose_lines()
    follower = None
    try:
        for line in setup:
            if line.startswith("mkdir ") and not made_folder:
                continue
            run("bash", "-c", line, env=env, cwd=ROOT, timeout=1800)
        served = folder / "reward"
        wait_until("200 from compose's /healthz", lambda: healthz(health) == (200, b"ok"), 90)
        done = solve(game, served)
        assert done.returncode == 0, done.stderr
        # The version the build was told, not "unknown".
        version = re.search(r'rcbc_front_info\{version="([^"]*)"', get(f"http://127.0.0.1:{metrics}/metrics"))
        assert version and version.group(1) not in ("unknown", ""), version
        container = run(*compose, "ps", "--quiet", "challenge", env=env).stdout.strip()
        options = run(DOCKER, "inspect", "--format", "{{json .HostConfig.SecurityOpt}}", container,
                      env=env).stdout
        assert "seccomp=unconfined" not in options and '\\"sethostname\\"' in options, options

        # The guide's log line, followed while a game is played.
        follower = subprocess.Popen(["bash", "-c", follow], env=env, cwd=ROOT, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        assert solve(game, served).returncode == 0

        # The reward rewritten on the host, in place and as an editor saves:
        # the next game and the next check have the new one.
        if made_folder:
            for number, rewrite in enumerate((rewrite_in_place, rewrite_as_an_editor)):
                text = f"flag{{compose-{number}}}"
                rewrite(served, text)
                changed = time.time()
                expected = tmp_path / "expected"
                expected.write_text(text + "\n")
                assert solve(game, expected).returncode == 0, text
                wait_until("a check won against the new reward",
                           lambda: health_wins_after(health, changed), 60)

        # The front dies: the restart policy brings it back, and the health
        # check wins again.
        kill_and_wait_for_restart(container, env)
        wait_until("a health-check win at the restarted front",
                   lambda: (reserved_forgeries(metrics) or 0) >= 1, 90)
        assert healthz(health) == (200, b"ok")

        log = log_with_a_forgery(lambda: run(DOCKER, "logs", container, env=env).stdout)
        assert REWARD not in log
        # The health check plays from its own fixed address, one the front
        # reserves slots for; both serve their metrics to this machine.
        assert '"peer":"172.30.57.3:' in log
        assert "rcbc_healthcheck_wins_total" in get(f"http://127.0.0.1:{health}/metrics")
        # Logs rotate.
        config = run(DOCKER, "inspect", "--format", "{{json .HostConfig.LogConfig}}", container,
                     env=env).stdout
        assert '"max-size":"20m"' in config and '"max-file":"5"' in config, config
    finally:
        if follower:
            os.killpg(follower.pid, signal.SIGTERM)
            followed = follower.communicate(timeout=10)[0]
        run(*compose, "down", "--timeout", "5", env=env, check=False)
        if made_folder:
            shutil.rmtree(folder, ignore_errors=True)
        if made_reward:
            reward.unlink()
    # Every line the log command printed is a session's, as jq selected it:
    # no prefix, no "Attaching to".
    lines = followed.splitlines()
    assert lines and all(line.startswith('{"event":"session"') for line in lines), followed
