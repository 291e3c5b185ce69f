"""The container images and the Kubernetes Deployment, run for real with
podman: the solver plays the service image over TCP, the health-check image
watches it, and the Deployment is played as a pod.

Run by scripts/test.sh after scripts/images.sh has built
localhost/rcbc-challenge and localhost/rcbc-healthcheck.
"""

import os
import pathlib
import re
import shlex
import socket
import subprocess
import sys
import tarfile
import time
import urllib.error
import urllib.request

import pytest
import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVICE_IMAGE = "localhost/rcbc-challenge"
HEALTH_IMAGE = "localhost/rcbc-healthcheck"
from conftest import REWARD, rewrite_as_an_editor, rewrite_in_place


def podman(env, *args, check=True):
    # From the repository's root, as the guide's lines are run.
    done = subprocess.run(["podman", *args], env=env, capture_output=True, text=True, timeout=180,
                          cwd=ROOT)
    if check and done.returncode != 0:
        raise AssertionError(f"podman {' '.join(args)}: {done.stderr}")
    return done


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return time.monotonic()
        time.sleep(0.25)
    raise AssertionError(f"{what} not within {seconds} s")


def log_with_a_forgery(read):
    """The front's log once it holds a forged game's line: the game's end
    reaches the log a moment after the player has its reward, and the
    engine's log a moment after that. 30 s only stops a hung test."""
    wait_until("a forged game in the log", lambda: '"verdict":"forged"' in read(), 30)
    return read()


def healthz(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=2) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()
    except OSError:
        return None, b""


def solve(port, reward):
    env = dict(os.environ, REWARD_TEXT_FILE=str(reward))
    env.pop("REWARD_TEXT", None)
    return subprocess.run([sys.executable, str(ROOT / "solve/solve.py"), "--host", "127.0.0.1",
                           "--port", str(port), "--total-timeout", "60"],
                          env=env, capture_output=True, text=True, timeout=90)


def readme_layout(engine, reward, prefix, game_port, metrics_port, health_port):
    """deploy/README.md's lines for one machine (the block after
    `scripts/images.sh`), as argument lists for |engine|, to run from the
    repository's root: the names (network, containers) start with |prefix|,
    the published ports are free ones on loopback and the reward's folder is
    |reward|'s, so that nothing on this machine is disturbed; every other
    word is the guide's own."""
    text = (ROOT / "deploy/README.md").read_text()
    block = re.search(r"```sh\nscripts/images.sh[^\n]*\n(.*?)```", text, re.S).group(1)
    commands = []
    for line in block.replace("\\\n", " ").splitlines():
        line = line.split("  #", 1)[0].replace("$PWD/secret", str(reward.parent))
        words = shlex.split(line)
        if not words or words[0] != "podman":
            continue
        names = {"rcbc": prefix, "rcbc-health": f"{prefix}-health"}
        ports = {"1337:1337": f"127.0.0.1:{game_port}:1337",
                 "127.0.0.1:9101:9101": f"127.0.0.1:{metrics_port}:9101",
                 "127.0.0.1:45281:45281": f"127.0.0.1:{health_port}:45281"}
        words = [names.get(w, ports.get(w, w)) for w in words]
        commands.append([engine, *words[1:]])
    assert [c[1] for c in commands] == ["network", "run", "run"], commands
    assert all("--ulimit" in c and "--log-opt" in c for c in commands[1:]), commands
    return commands


@pytest.fixture(scope="module")
def service(guide_env, tmp_path_factory):
    """The guide's layout under podman, with checks every 3 s (bound 6 s),
    on a reward folder of its own."""
    env = guide_env
    folder = tmp_path_factory.mktemp("layout")
    folder.chmod(0o755)
    (folder / "secret").mkdir(mode=0o755)
    reward = folder / "secret/reward"
    reward.write_text(REWARD + "\n")
    reward.chmod(0o444)
    prefix, ports = "rcbc-test", (free_port(), free_port(), free_port())
    network, run_service, run_health = readme_layout("podman", reward, prefix, *ports)
    run_health += ["--period", "3", "--bound", "6"]
    cleanup = [["rm", "--force", "--time", "2", f"{prefix}-health"],
               ["rm", "--force", "--time", "2", prefix], ["network", "rm", prefix]]
    for command in cleanup:
        podman(env, *command, check=False)
    try:
        for command in (network, run_service):
            podman(env, *command[1:])
        wait_until("the service's start line",
                   lambda: '"event":"start"' in podman(env, "logs", prefix).stdout, 30)
        podman(env, *run_health[1:])
        yield prefix, ports[0], ports[2], reward
    finally:
        for command in cleanup:
            podman(env, *command, check=False)


def test_the_solver_gets_the_exact_reward_from_the_service_image(guide_env, service):
    env = guide_env
    name, port, _, reward = service
    done = solve(port, reward)
    assert done.returncode == 0, done.stderr
    assert "got the reward" in done.stdout and REWARD not in done.stdout + done.stderr
    log = log_with_a_forgery(lambda: podman(env, "logs", name).stdout)
    start = re.search(r'\{"event":"start".*\}', log).group(0)
    assert '"confinement":"namespaces"' in start, start
    assert '"verdict":"forged"' in log and REWARD not in log
    # Unprivileged: the front and every session run as the image's user and
    # its own group.
    assert [podman(env, "exec", name, "id", flag).stdout.strip() for flag in ("-u", "-g")] == \
        ["10001", "10001"]


def reward_served(port, text, tmp_path):
    """Whether the solver, expecting |text|, gets it from the front."""
    expected = tmp_path / "expected"
    expected.write_text(text + "\n")
    return solve(port, expected).returncode == 0


def health_wins_after(port, seconds):
    """Whether the health check has a win newer than |seconds| ago."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as answer:
            text = answer.read().decode()
    except OSError:
        return False
    last = re.search(r"^rcbc_healthcheck_last_win_timestamp_seconds (\S+)", text, re.M)
    return last is not None and float(last.group(1)) > seconds


@pytest.mark.parametrize("rewrite", [rewrite_in_place, rewrite_as_an_editor])
def test_a_reward_rewritten_on_the_host_reaches_the_next_game_and_check(guide_env, service,
                                                                        rewrite, tmp_path):
    # The guide mounts the reward's folder: a new text, written in place or
    # as a new file renamed over the old one, is what the next game serves
    # and what the next check expects, with no restart.
    _, port, health, reward = service
    text = f"flag{{rewritten-{rewrite.__name__}}}"
    rewrite(reward, text)
    changed = time.time()
    assert reward_served(port, text, tmp_path)
    wait_until("a check won against the new reward", lambda: health_wins_after(health, changed), 30)
    assert healthz(health) == (200, b"ok")


def test_the_health_check_answers_200_then_400_once_the_service_stops(guide_env, service):
    env = guide_env
    name, _, port, _ = service
    check, period, bound = f"{name}-health", 3, 6
    try:
        wait_until("200 from /healthz", lambda: healthz(port) == (200, b"ok"), 30)
        # It plays from its own fixed address, one the front reserves.
        assert '"peer":"172.30.58.3:' in podman(env, "logs", name).stdout
        # The service stops answering (paused, so that its address stays).
        stopped = time.monotonic()
        podman(env, "pause", name)
        turned = wait_until("400 from /healthz", lambda: healthz(port) == (400, b"err"),
                            period + bound + 5)
        # The next check fails once its own bound is spent retrying.
        assert turned - stopped <= period + bound + 2
        log = podman(env, "logs", check).stdout
        assert "healthcheck: ok" in log and "healthcheck: err" in log and REWARD not in log
    finally:
        podman(env, "unpause", name, check=False)


def rendered_deployment(overlay):
    """The Deployment `kubectl kustomize` makes of an overlay."""
    done = subprocess.run(["kubectl", "kustomize", str(ROOT / "deploy/k8s/overlays" / overlay)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return next(d for d in yaml.safe_load_all(done.stdout) if d["kind"] == "Deployment")


# The overlays that meet "restricted": how podman 4.3 is told the service
# container's seccomp profile (it reads this annotation only, not the
# securityContext), and how the sessions are then confined.
RESTRICTED_OVERLAYS = {
    "restricted": ({"type": "RuntimeDefault"}, "runtime/default", "no-namespaces"),
    # The shipped profile, as a node's kubelet would find it in its folder.
    "seccomp-localhost": ({"type": "Localhost", "localhostProfile": "rcbc.json"},
                          "localhost/rcbc.json", "namespaces"),
}


@pytest.mark.parametrize("overlay", sorted(RESTRICTED_OVERLAYS))
def test_an_overlay_meeting_restricted_plays_as_a_pod_with_the_proof_of_work_on(env, reward, tmp_path,
                                                                               overlay):
    profile, annotation, confinement = RESTRICTED_OVERLAYS[overlay]
    game_port, health_port = free_port(), free_port()
    deployment = rendered_deployment(overlay)
    pod = deployment["spec"]["template"]
    containers = {c["name"]: c for c in pod["spec"]["containers"]}
    challenge, health = containers["challenge"], containers["healthcheck"]
    # The images as built here.
    challenge["image"], health["image"] = SERVICE_IMAGE, HEALTH_IMAGE
    # podman 4.3's kube play crashes on Secret volumes; a host folder
    # holding the same file stands in for it.
    volume = pod["spec"]["volumes"][0]
    assert volume["secret"]["items"] == [{"key": "reward", "path": "reward"}]
    del volume["secret"]
    volume["hostPath"] = {"path": str(reward.parent), "type": "Directory"}
    # podman 4.3 takes a container's seccomp profile only from this
    # annotation, not from its securityContext.
    assert challenge["securityContext"]["seccompProfile"] == profile
    pod["metadata"]["annotations"][
        "container.seccomp.security.alpha.kubernetes.io/challenge"] = annotation
    for container, port in ((challenge, game_port), (health, health_port)):
        container["ports"][0].update(hostIP="127.0.0.1", hostPort=port)
    health["args"][health["args"].index("--period") + 1] = "3"
    # The work on, at the difficulty deploy/README.md recommends, from the
    # ConfigMap's file: the health check and the solver must get through it.
    # A host folder holding the file the ConfigMap would give stands in for
    # it, as podman 4.3's kube play takes no ConfigMap from outside the
    # manifest.
    [pow] = [v for v in pod["spec"]["volumes"] if "configMap" in v]
    assert pow["configMap"]["items"] == [{"key": "difficulty", "path": "difficulty"}]
    pow_folder = tmp_path / "pow"
    pow_folder.mkdir()
    (pow_folder / "difficulty").write_text("1500\n")
    pow_folder.chmod(0o755)
    (pow_folder / "difficulty").chmod(0o644)
    del pow["configMap"]
    pow["hostPath"] = {"path": str(pow_folder), "type": "Directory"}
    assert "--pow-difficulty-file=/etc/rcbc/pow/difficulty" in challenge["args"]
    manifest = yaml.safe_dump(deployment, sort_keys=False)
    played = tmp_path / "deployment.yaml"
    played.write_text(manifest)
    podman(env, "kube", "down", str(played), check=False)
    podman(env, "kube", "play", "--seccomp-profile-root", str(ROOT / "deploy/seccomp"), str(played))
    try:
        wait_until("200 from the pod's /healthz", lambda: healthz(health_port) == (200, b"ok"), 60)
        done = solve(game_port, reward)
        assert done.returncode == 0, done.stderr
        log = podman(env, "logs", "rcbc-pod-0-challenge").stdout
        start = re.search(r'\{"event":"start".*\}', log).group(0)
        assert f'"confinement":"{confinement}"' in start, start
        assert '"pow_difficulty":1500' in log and '"pow_seconds":' in log
        inspect = podman(env, "inspect", "--format",
                         "{{.Config.User}} {{.HostConfig.ReadonlyRootfs}} {{.HostConfig.SecurityOpt}}",
                         "rcbc-pod-0-challenge").stdout
        assert inspect.split()[:2] == ["10001:10001", "true"] and "no-new-privileges" in inspect, inspect
        assert "seccomp=unconfined" not in inspect, inspect
    finally:
        podman(env, "kube", "down", str(played), check=False)


def elf_machine(path):
    """The ELF header's machine field: 62 for x86-64, 183 for AArch64."""
    header = path.read_bytes()[:20]
    assert header[:4] == b"\x7fELF", path
    return int.from_bytes(header[18:20], "little")


def exported_rootfs(env, image, folder):
    """The files of an image of another platform, without running it."""
    folder.mkdir()
    container = podman(env, "create", "--platform", "linux/arm64", image).stdout.strip()
    try:
        podman(env, "export", "--output", str(folder / "rootfs.tar"), container)
    finally:
        podman(env, "rm", "--force", container, check=False)
    with tarfile.open(folder / "rootfs.tar") as tar:
        tar.extractall(folder / "rootfs")
    return folder / "rootfs"


def qemu(rootfs, program, *args):
    """Runs one of the image's programs with the image's own loader and
    libraries, under qemu-user (here only: the build needs no emulator)."""
    return subprocess.run(["qemu-aarch64", "-L", str(rootfs), str(rootfs / program), *args],
                          capture_output=True, text=True, timeout=120)


def test_the_arm64_images_are_cross_built_with_aarch64_executables(env, tmp_path):
    # The build stages run here (one cross-compiles, one unpacks packages);
    # the runtime stages run no command, so no emulator is needed.
    done = subprocess.run([str(ROOT / "scripts/images.sh"), "--local-base", "--platform",
                           "linux/arm64", "--version", "ci"],
                          env=env, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    for image in ("localhost/rcbc-challenge:ci-arm64", "localhost/rcbc-healthcheck:ci-arm64"):
        config = podman(env, "image", "inspect", "--format",
                        '{{.Architecture}} {{index .Labels "org.opencontainers.image.version"}}',
                        image).stdout.split()
        assert config == ["arm64", "ci"], image

    service = exported_rootfs(env, "localhost/rcbc-challenge:ci-arm64", tmp_path / "service")
    for name in ("rcbc-serve", "rcbc-spawner", "rcbc-challenge"):
        assert elf_machine(service / "srv/rcbc/build" / name) == 183, name
    # What the image runs finds its loader and libraries there: the front,
    # the shell deploy/serve runs in, and the preStop delay's sleep.
    usage = qemu(service, "srv/rcbc/build/rcbc-serve", "--help")
    assert usage.returncode == 0 and "--max-sessions" in usage.stdout, usage.stderr
    assert (service / "srv/rcbc/deploy/serve").read_text().startswith("#!/usr/bin/env bash")
    for program in ("usr/bin/env", "bin/bash", "bin/sleep"):
        assert elf_machine((service / program).resolve()) == 183, program

    health = exported_rootfs(env, "localhost/rcbc-healthcheck:ci-arm64", tmp_path / "health")
    assert elf_machine((health / "usr/bin/python3").resolve()) == 183
    python = qemu(health, "usr/bin/python3", "-c", "import gmpy2, http.server, subprocess")
    assert python.returncode == 0, python.stderr
    assert (health / "srv/healthcheck/pow.py").is_file()
