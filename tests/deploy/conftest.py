import pathlib
import sys

import pytest

from front import Server


@pytest.fixture
def server(exe, tmp_path, request):
    remote = request.config.getoption("--remote")
    if remote:
        # A front already serving elsewhere with these same limits.
        sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "arm64"))
        from remote_front import RemoteServer
        option = request.config.getoption
        yield RemoteServer(remote, option("--remote-log"), option("--remote-status"),
                           pathlib.Path(option("--remote-reward")))
        return
    s = Server(exe, tmp_path, "--idle-timeout", "2", "--time-limit", "4")
    yield s
    s.stop()
