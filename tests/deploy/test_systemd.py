"""deploy/systemd/rcbc.service as systemd itself reads it. (That a stop which
signals every process of its control group drains is tested with the front
in test_session_lifecycle.py.)"""

import shutil
import subprocess

import pytest

from front import ROOT


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="needs systemd-analyze")
def test_the_unit_is_one_systemd_reads_without_a_complaint(tmp_path):
    unit = (ROOT / "deploy/systemd/rcbc.service").read_text()
    # The executables where this build has them; systemd checks they exist.
    (tmp_path / "rcbc.service").write_text(unit.replace("/opt/rcbc/", f"{ROOT}/build/"))
    done = subprocess.run(["systemd-analyze", "verify", str(tmp_path / "rcbc.service")],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "")
    for setting in ("KillMode=mixed", "Delegate=yes", "TimeoutStopSec=620"):
        assert setting in unit.splitlines()
