"""Shared fixtures: the project's build (ZRV_BUILD, default build/linux) for
zrv, gen_corpus and the kit reference, and rigs made by them once per run.

The package under test is whichever `import zoravel` finds (the source tree
with PYTHONPATH=python, or an installed one); its library is found its own
way (ZORAVEL_LIBRARY, beside the package, the system's loader)."""
from __future__ import annotations

import os
import subprocess
from pathlib import Path
from typing import List

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ZRV_BUILD", ROOT / "build" / "linux")).resolve()
MINETEST = ROOT / "tests" / "data" / "minetest"

# Lines for the end of the run (pytest_terminal_summary), such as the digest.
SUMMARY: List[str] = []


def pytest_terminal_summary(terminalreporter) -> None:
    for line in SUMMARY:
        terminalreporter.write_line(line)


def tool(name: str) -> Path:
    path = BUILD / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build the linux preset first (cmake --build --preset linux)")
    return path


def run(*args, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=check)


@pytest.fixture(scope="session")
def out(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("zoravel")


@pytest.fixture(scope="session")
def sample_rig(out) -> Path:
    """The kit's sample character (38 bones, 4376 vertices, 21 parts)."""
    path = out / "sample.zrv"
    run(tool("zrv_kit_reference"), "rig", 3, path)
    return path


@pytest.fixture(scope="session")
def player_rig(out) -> Path:
    """The minetest player imported by zrv: bone names and part regions in
    its metadata block."""
    path = out / "player.zrv"
    run(tool("zrv"), "import", MINETEST / "character.glb", "-o", path, "--map", MINETEST / "character_map.json")
    return path


@pytest.fixture(scope="session")
def corpora(out):
    """The determinism gate's corpus and the broken-blob corpus."""
    corpus, broken = out / "corpus.bin", out / "broken.bin"
    run(tool("gen_corpus"), corpus, broken)
    return corpus, broken
