import os
import pathlib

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


@pytest.fixture(scope="session")
def exe(request):
    path = request.config.getoption("--exe")
    if not path:
        pytest.fail("give the executable with --exe or RCBC_EXE")
    path = pathlib.Path(path).resolve()
    assert path.is_file(), path
    return str(path)
