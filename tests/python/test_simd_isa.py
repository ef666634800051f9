"""Kernel-level selection, seen from Python.

The level is fixed once per process, so every case runs in a fresh
interpreter with a controlled environment.
"""

import os
import subprocess
import sys

import pytest

VARIABLES = ("TRELK_FORCE_SCALAR_DISPATCH", "TRELK_FORCE_ISA")


def _cpu_has_avx2_fma():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = line.split(":", 1)[1].split()
                    return "avx2" in flags and "fma" in flags
    except OSError:
        pass
    return False


AUTO = "avx2" if _cpu_has_avx2_fma() else "scalar"


def _run(code, scalar_dispatch=None, force_isa=None):
    """Runs `code` in a new interpreter; None leaves a variable unset."""
    env = {k: v for k, v in os.environ.items() if k not in VARIABLES}
    for name, value in zip(VARIABLES, (scalar_dispatch, force_isa)):
        if value is not None:
            env[name] = value
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


REPORT = "import trelk_matrix; print(trelk_matrix.simd_isa())"


@pytest.mark.parametrize(
    "scalar_dispatch, force_isa, expected",
    [
        (None, None, AUTO),
        # Scalar dispatch looks at the first character only and wins over
        # a forced name.
        ("1", "avx2", "scalar"),
        ("yes", None, "scalar"),
        ("no", None, "scalar"),
        ("false", None, "scalar"),
        ("0", None, AUTO),
        ("00", None, AUTO),
        ("0x", None, AUTO),
        ("", None, AUTO),
        ("0", "scalar", "scalar"),
        # Exact, case-sensitive names; anything else means automatic.
        (None, "scalar", "scalar"),
        (None, "avx2", AUTO),
        (None, "SCALAR", AUTO),
        (None, "Avx2", AUTO),
        (None, " avx2", AUTO),
        (None, "scalar ", AUTO),
        (None, "", AUTO),
        # Levels without kernels in this system are never chosen.
        (None, "avx512", AUTO),
        (None, "neon", AUTO),
    ],
)
def test_selection_rules(scalar_dispatch, force_isa, expected):
    assert _run(REPORT, scalar_dispatch, force_isa) == [expected]


@pytest.mark.parametrize(
    "scalar_dispatch, force_isa, first, late_settings",
    [
        (None, None, AUTO, {"TRELK_FORCE_SCALAR_DISPATCH": "1"}),
        (None, None, AUTO, {"TRELK_FORCE_ISA": "scalar"}),
        (None, "scalar", "scalar", {"TRELK_FORCE_ISA": "avx2"}),
        ("1", None, "scalar", {"TRELK_FORCE_SCALAR_DISPATCH": "0"}),
    ],
)
def test_setting_after_first_use_has_no_effect(scalar_dispatch, force_isa, first, late_settings):
    code = (
        "import os, trelk_matrix\n"
        "first = trelk_matrix.simd_isa()\n"
        f"os.environ.update({late_settings!r})\n"
        "print(first, trelk_matrix.simd_isa())\n"
    )
    assert _run(code, scalar_dispatch, force_isa) == [first, first]


def test_environment_is_read_at_first_use_not_at_import():
    code = (
        "import os, trelk_matrix\n"
        "os.environ['TRELK_FORCE_SCALAR_DISPATCH'] = '1'\n"
        "print(trelk_matrix.simd_isa())\n"
    )
    assert _run(code) == ["scalar"]

