"""The extension module must load and run on x86-64 processors without AVX:
only the *_avx2 kernels may contain VEX- or EVEX-encoded instructions."""

import pathlib
import re
import shutil
import subprocess

import pytest

import trelk_matrix

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools" / "check_baseline_isa.sh"

pytestmark = pytest.mark.skipif(
    shutil.which("objdump") is None or shutil.which("readelf") is None,
    reason="binutils (objdump, readelf) not installed",
)


def _readelf(*args):
    return subprocess.run(["readelf", *args], capture_output=True, text=True, check=True).stdout


def _has_symbol_table(path):
    return re.search(r"\]\s+\.symtab\s", _readelf("-S", "-W", str(path))) is not None


def _build_id(path):
    found = re.search(r"Build ID:\s*([0-9a-f]+)", _readelf("-n", str(path)))
    return found.group(1) if found else None


def _targets_for(module):
    """What to disassemble: the module itself when it keeps its symbol table,
    else the objects in the build tree that produced this very binary (the
    release build strips the module, and without symbols no instruction can
    be attributed to a function)."""
    if _has_symbol_table(module):
        return [module]
    wanted = _build_id(module)
    if wanted is not None:
        for candidate in sorted((ROOT / "build").glob(f"*/{module.name}")):
            if _build_id(candidate) == wanted:
                return [candidate.parent]
    return None


def test_only_avx2_kernels_use_avx():
    module = pathlib.Path(trelk_matrix.trelk_matrix_py.__file__)
    targets = _targets_for(module)
    if targets is None:
        pytest.skip(f"'{module}' is stripped and no build tree with the same build ID was found")
    done = subprocess.run(["bash", str(CHECK), *map(str, targets)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
