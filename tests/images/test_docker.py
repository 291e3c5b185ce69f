"""The images under Debian's Docker (docker.io), as organisers on one machine
run them: a daemon started here on a socket, data root, exec root and bridge
of its own (it leaves the host's firewall alone), the podman-built images
loaded into it, the solver played through `docker run`, and
deploy/compose.yaml brought up with Debian's docker-compose.

Run by scripts/test.sh after scripts/images.sh has built
localhost/rcbc-challenge and localhost/rcbc-healthcheck.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

from conftest import REWARD
from test_images import ROOT, free_port, healthz, solve, wait_until

DOCKER = "/usr/bin/docker"  # Debian's client, whatever else is on the PATH
COMPOSE = "/usr/bin/docker-compose"
BRIDGE, GATEWAY = "rcbcdock0", "172.31.250.1"
IMAGES = {"localhost/rcbc-challenge:latest": "rcbc-challenge:latest",
          "localhost/rcbc-healthcheck:latest": "rcbc-healthcheck:latest"}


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
        shutil.rmtree(root, ignore_errors=True)


def test_the_solver_gets_the_reward_through_docker_run(docker, reward):
    name, port = "rcbc-docker-service", free_port()
    # As deploy/README.md runs it under Docker.
    run(DOCKER, "run", "--detach", "--name", name, "--read-only",
        "--security-opt", "seccomp=unconfined", "--security-opt", "apparmor=unconfined",
        "--cap-drop", "ALL", "--publish", f"127.0.0.1:{port}:1337",
        "--volume", f"{reward}:/run/secrets/reward:ro", "rcbc-challenge:latest", env=docker)
    try:
        wait_until("the service's start line",
                   lambda: '"event":"start"' in run(DOCKER, "logs", name, env=docker).stdout, 30)
        done = solve(port, reward)
        assert done.returncode == 0, done.stderr
        log = run(DOCKER, "logs", name, env=docker).stdout
        assert '"verdict":"forged"' in log and REWARD not in log
        # Through a published port every client is the bridge's gateway
        # (docker-proxy relays it), so per-source caps group all of them.
        peers = set(re.findall(r'"peer":"([^"]+):\d+"', log))
        assert peers == {GATEWAY}, peers
        assert run(DOCKER, "exec", name, "id", "-u", env=docker).stdout.strip() == "10001"
    finally:
        run(DOCKER, "rm", "--force", name, env=docker, check=False)


def test_compose_serves_checks_and_restarts_the_service(docker, reward, tmp_path):
    game_port, health_port = free_port(), free_port()
    # The same file with a shorter check period, as a second compose file.
    override = tmp_path / "faster-checks.yaml"
    override.write_text('version: "3.7"\nservices:\n  healthcheck:\n'
                        '    command: ["--host", "172.30.57.2", "--port", "1337",'
                        ' "--period", "3", "--bound", "6"]\n')
    env = dict(docker, REWARD_FILE=str(reward), RCBC_PORT=str(game_port),
               RCBC_HEALTH_PORT=str(health_port))
    compose = [COMPOSE, "--project-name", "rcbctest", "--file", str(ROOT / "deploy/compose.yaml"),
               "--file", str(override)]
    run(*compose, "up", "--detach", "--no-build", env=env)
    try:
        wait_until("200 from compose's /healthz", lambda: healthz(health_port) == (200, b"ok"), 60)
        done = solve(game_port, reward)
        assert done.returncode == 0, done.stderr

        # The front dies: the restart policy brings it back, and the health
        # check wins again.
        container = run(*compose, "ps", "--quiet", "challenge", env=env).stdout.strip()
        pid = int(run(DOCKER, "inspect", "--format", "{{.State.Pid}}", container,
                      env=docker).stdout)
        os.kill(pid, signal.SIGKILL)
        wait_until("the challenge's restart", lambda: run(
            DOCKER, "inspect", "--format", "{{.RestartCount}} {{.State.Running}}", container,
            env=docker).stdout.split() == ["1", "true"], 30)
        wait_until("200 after the restart", lambda: healthz(health_port) == (200, b"ok"), 60)

        log = run(*compose, "logs", "--no-color", "challenge", env=env).stdout
        assert '"verdict":"forged"' in log and REWARD not in log
        # The health check plays from its own fixed address, one the front
        # reserves slots for.
        assert '"peer":"172.30.57.3:' in log
    finally:
        run(*compose, "down", "--timeout", "5", env=env, check=False)
