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
