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


@pytest.fixture(scope="session")
def exe(request):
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
