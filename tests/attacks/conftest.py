import sys
import pathlib

# The deploy tests' helpers (starting the front, reading its log).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "deploy"))
