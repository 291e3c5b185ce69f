import os

import pytest

REWARD = "flag{served-from-a-container}"


@pytest.fixture(scope="session")
def reward(tmp_path_factory):
    """The reward as a mounted Secret holds it: a file any user can read, in
    a folder any user can enter."""
    folder = tmp_path_factory.mktemp("secret")
    folder.chmod(0o755)
    path = folder / "reward"
    path.write_text(REWARD + "\n")
    path.chmod(0o444)
    return path


@pytest.fixture(scope="session")
def env(tmp_path_factory):
    """podman's settings for this machine: runc, as crun refuses hosts with
    version 1 cgroup controllers; open-file and process limits within the
    machine's hard limits, which podman's defaults exceed."""
    conf = tmp_path_factory.mktemp("podman") / "containers.conf"
    conf.write_text('[containers]\ndefault_ulimits = ["nofile=4096:4096", "nproc=4096:4096"]\n'
                    '[engine]\nruntime = "runc"\n')
    return dict(os.environ, CONTAINERS_CONF=str(conf))
