"""scripts/images.sh --platform linux/amd64,linux/arm64 --push: what an
organiser publishes, pushed to Debian's docker-registry started here on
loopback, must be one manifest list per image naming both platforms, and an
image per platform under its own tag."""

import json
import subprocess
import urllib.request

import pytest

from test_images import ROOT, free_port, wait_until

MANIFEST_TYPES = ",".join([
    "application/vnd.oci.image.index.v1+json",
    "application/vnd.docker.distribution.manifest.list.v2+json",
    "application/vnd.oci.image.manifest.v1+json",
    "application/vnd.docker.distribution.manifest.v2+json"])


@pytest.fixture
def registry(tmp_path):
    """A registry's address, on loopback, that podman may reach over HTTP."""
    port = free_port()
    (tmp_path / "config.yml").write_text(
        "version: 0.1\n"
        f"storage:\n  filesystem:\n    rootdirectory: {tmp_path}/data\n"
        f"http:\n  addr: 127.0.0.1:{port}\n")
    (tmp_path / "registries.conf").write_text(
        f'[[registry]]\nlocation = "127.0.0.1:{port}"\ninsecure = true\n')
    with open(tmp_path / "registry.log", "w") as log:
        server = subprocess.Popen(["docker-registry", "serve", str(tmp_path / "config.yml")],
                                  stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_until("the registry", lambda: reachable(f"http://127.0.0.1:{port}/v2/"), 30)
        yield f"127.0.0.1:{port}", str(tmp_path / "registries.conf")
    finally:
        server.terminate()
        server.wait(timeout=30)


def reachable(url):
    try:
        with urllib.request.urlopen(url, timeout=2):
            return True
    except OSError:
        return False


def manifest(registry, image, tag):
    request = urllib.request.Request(f"http://{registry}/v2/ctf/{image}/manifests/{tag}",
                                     headers={"Accept": MANIFEST_TYPES})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


def test_both_platforms_are_pushed_under_one_name(env, registry):
    address, registries_conf = registry
    done = subprocess.run(
        [str(ROOT / "scripts/images.sh"), "--local-base", "--platform", "linux/amd64,linux/arm64",
         "--version", "ci", "--push", f"{address}/ctf"],
        env=dict(env, CONTAINERS_REGISTRIES_CONF=registries_conf),
        capture_output=True, text=True, timeout=1200)
    assert done.returncode == 0, done.stdout + done.stderr
    for image in ("rcbc-challenge", "rcbc-healthcheck"):
        index = manifest(address, image, "ci")
        platforms = sorted((m["platform"]["os"], m["platform"]["architecture"])
                           for m in index["manifests"])
        assert platforms == [("linux", "amd64"), ("linux", "arm64")], index
        for arch in ("amd64", "arm64"):
            single = manifest(address, image, f"ci-{arch}")
            assert "layers" in single, single
