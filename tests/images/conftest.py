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


@pytest.fixture(scope="session")
def guide_env(tmp_path_factory):
    """podman's settings for the guide's own lines, which give their limits
    themselves: runc alone, as on a host whose cgroups are hybrid."""
    conf = tmp_path_factory.mktemp("podman-guide") / "containers.conf"
    conf.write_text('[engine]\nruntime = "runc"\n')
    return dict(os.environ, CONTAINERS_CONF=str(conf))


def rewrite_in_place(path, text):
    """As `echo ... > file`: the same file, truncated and written."""
    path.chmod(0o644)
    with open(path, "r+") as f:
        f.truncate(0)
        f.write(text + "\n")
    path.chmod(0o444)


def rewrite_as_an_editor(path, text):
    """As an editor's save or sed -i: a new file renamed over the old one."""
    new = path.with_name(path.name + ".new")
    new.write_text(text + "\n")
    new.chmod(0o444)
    new.rename(path)
