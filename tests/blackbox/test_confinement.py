"""The running service's own confinement, as the kernel reports it."""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from game import CHOICE, TEST_REWARD, env_with

NOBODY = 65534


def status_fields(pid):
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return fields


@pytest.fixture
def live_service(exe):
    """The service waiting at its first prompt, run as an unprivileged user
    when the tests run as root, so that its /proc files show who may read it."""
    as_nobody = os.geteuid() == 0
    if as_nobody:
        # A copy that user can reach, wherever the build lives.
        folder = tempfile.mkdtemp(prefix="rcbc-confinement-")
        os.chmod(folder, 0o755)
        exe = shutil.copy(exe, folder)
    proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=env_with(REWARD_TEXT=TEST_REWARD),
                            user=NOBODY if as_nobody else None,
                            group=NOBODY if as_nobody else None)
    out = b""
    while not out.endswith(CHOICE.encode()):
        chunk = proc.stdout.read1(4096)
        if not chunk:
            pytest.fail(f"the service ended before its first prompt (status {proc.wait()})")
        out += chunk
    yield proc
    proc.communicate(b"4\n", timeout=10)
    if as_nobody:
        shutil.rmtree(folder)


def test_the_live_service_has_no_new_privileges_and_its_filter(live_service, request):
    fields = status_fields(live_service.pid)
    assert fields["NoNewPrivs"] == "1"
    if request.config.getoption("--no-syscall-filter"):
        assert fields["Seccomp"] == "0"
    else:
        assert fields["Seccomp"] == "2"  # a filter, in force
        assert fields["Seccomp_filters"] == "1"


def test_the_live_service_is_not_dumpable(live_service):
    # A process that is not dumpable has its /proc files owned by root, so no
    # other process of its own user can read its memory.
    if os.geteuid() != 0:
        pytest.skip("shown by running the service as another user, which needs root")
    assert os.stat(f"/proc/{live_service.pid}/mem").st_uid == 0
    assert status_fields(live_service.pid)["Uid"].split()[0] == str(NOBODY)
