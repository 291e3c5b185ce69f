import os
import pathlib
import shlex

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
def exe(request, tmp_path_factory):
    path = request.config.getoption("--exe")
    if not path:
        pytest.fail("give the executable with --exe or RCBC_EXE")
    path = pathlib.Path(path).resolve()
    assert path.is_file(), path
    emulator = request.config.getoption("--emulator")
    if not emulator:
        return str(path)
    # A program the tests can start like the executable itself: the emulator
    # replaces it in the same process, so descriptors and signals pass as
    # they would.
    wrapper = tmp_path_factory.mktemp("emulated") / path.name
    wrapper.write_text(f'#!/bin/sh\nexec {shlex.join(shlex.split(emulator))} {shlex.quote(str(path))} "$@"\n')
    wrapper.chmod(0o755)
    return str(wrapper)
