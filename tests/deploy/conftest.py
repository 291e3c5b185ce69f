import pytest

from front import Server


@pytest.fixture
def server(exe, tmp_path):
    s = Server(exe, tmp_path, "--idle-timeout", "2", "--time-limit", "4")
    yield s
    s.stop()
