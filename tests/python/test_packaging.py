"""What a user installing the package gets besides the compiled module: its
version, and type information that matches the module it describes."""

import pathlib
import subprocess
import sys
import tomllib

import trelk_matrix

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_version_is_the_one_pyproject_declares():
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert trelk_matrix.__version__ == declared


def test_installed_package_ships_its_type_information():
    installed = pathlib.Path(trelk_matrix.__file__).parent
    assert (installed / "py.typed").is_file()
    assert (installed / "trelk_matrix_py.pyi").read_text() == (
        ROOT / "python" / "trelk_matrix" / "trelk_matrix_py.pyi").read_text()


def test_checked_in_stubs_match_the_compiled_module():
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "generate_stubs.py"), "--check"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_example_script_type_checks_against_the_stubs():
    script = ROOT / "tests" / "typing" / "typed_usage.py"
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(ROOT / "build" / "mypy-cache"), str(script)],
        capture_output=True, text=True, timeout=600, cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    # A script that type-checks but cannot run would prove little about the stubs.
    ran = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
