"""What tests know of the project itself: its folder and its one version, read from pyproject.toml."""

import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

with open(ROOT / "pyproject.toml", "rb") as _file:
    VERSION = tomllib.load(_file)["project"]["version"]

BANNER = f"[ZELVO-CORE] Loaded Version: {VERSION} (Target Env Build)"
