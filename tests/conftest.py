import os
import pathlib
import shlex
import shutil
import tempfile

import pytest


def pytest_addoption(parser):
    parser.addoption("--exe", default=os.environ.get("RCBC_EXE"),
                     help="path to the rcbc-challenge executable")
    parser.addoption("--no-memory-limit", action="store_true",
                     help="skip memory limits (sanitizer builds)")
    parser.addoption("--probe", default=os.environ.get("RCBC_PROBE"),
                     help="path to the confinement probe, for the front's tests")
    parser.addoption("--no-syscall-filter", action="store_true",
                     help="the executable is built without its system-call filter")
    parser.addoption("--emulator", default=None,
                     help="run the executable under this emulator (a cross build's qemu-user)")
    parser.addoption("--remote", default=None, metavar="HOST:PORT",
                     help="play every session against the front at HOST:PORT instead of "
                          "starting one (tests/arm64/remote_service.py; with --remote-log)")
    parser.addoption("--remote-log", default=None, metavar="URL",
                     help="where the --remote front's JSON log is read")
    parser.addoption("--remote-status", default=None, metavar="URL",
                     help="where the --remote machine lists its live services")
    parser.addoption("--remote-reward", default=None, metavar="PATH",
                     help="a copy of the --remote front's reward file")


@pytest.fixture(scope="session")
def exe(request):
    remote = request.config.getoption("--remote")
    if remote:
        # Started like the executable, but each session is played over TCP.
        os.environ["RCBC_REMOTE"] = remote
        os.environ["RCBC_REMOTE_LOG"] = request.config.getoption("--remote-log") or ""
        yield str(pathlib.Path(__file__).parent / "arm64" / "remote_service.py")
        return
    path = request.config.getoption("--exe")
    if not path:
        pytest.fail("give the executable with --exe or RCBC_EXE")
    path = pathlib.Path(path).resolve()
    assert path.is_file(), path
    emulator = request.config.getoption("--emulator")
    if not emulator:
        yield str(path)
        return
    # A program the tests can start like the executable itself: the emulator
    # replaces it in the same process, so descriptors and signals pass as
    # they would. Both sit in a folder any user can reach, as some tests run
    # the service as another user, wherever the build lives.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="rcbc-emulated-"))
    folder.chmod(0o755)
    binary = pathlib.Path(shutil.copy(path, folder / ("emulated-" + path.name)))
    wrapper = folder / path.name
    wrapper.write_text(f'#!/bin/sh\nexec {shlex.join(shlex.split(emulator))} {shlex.quote(str(binary))} "$@"\n')
    wrapper.chmod(0o755)
    yield str(wrapper)
    shutil.rmtree(folder)


@pytest.fixture
def probe(request):
    """The confinement probe (tests/confinement_probe.cpp), which the front
    runs in place of the service."""
    path = request.config.getoption("--probe")
    if not path:
        pytest.skip("give the confinement probe with --probe")
    return str(pathlib.Path(path).resolve())
