"""Write, or check, the type stubs of the compiled module.

The compiled module carries its signatures and docstrings itself; the stub file
python/trelk_matrix/trelk_matrix_py.pyi is generated from the installed module
with pybind11-stubgen so that editors and type checkers see the same surface.

    python tools/generate_stubs.py          # rewrite the checked-in stub
    python tools/generate_stubs.py --check  # exit 1 and show a diff if it drifted
"""

import difflib
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE = "trelk_matrix.trelk_matrix_py"
CHECKED_IN = ROOT / "python" / "trelk_matrix" / "trelk_matrix_py.pyi"


def generate() -> str:
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", MODULE, "-o", out, "--exit-code"],
                       check=True, stdout=subprocess.DEVNULL)
        return (pathlib.Path(out) / "trelk_matrix" / "trelk_matrix_py.pyi").read_text()


def main() -> int:
    fresh = generate()
    if "--check" not in sys.argv[1:]:
        CHECKED_IN.write_text(fresh)
        return 0
    current = CHECKED_IN.read_text() if CHECKED_IN.exists() else ""
    if current == fresh:
        return 0
    sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), fresh.splitlines(True),
                                               str(CHECKED_IN.relative_to(ROOT)),
                                               "generated from the installed module"))
    print(f"\n{CHECKED_IN.relative_to(ROOT)} is out of date: run `make stubs` and commit the result.")
    return 1


if __name__ == "__main__":
    sys.exit(main())
