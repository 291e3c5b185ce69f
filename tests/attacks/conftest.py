"""Attacks on the hosting front replayed from loopback addresses: the
deploy tests' helpers start the front and read its log."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "deploy"))
