#!/usr/bin/env bash
# Installs the package the way a user does, from a clean clone of the
# committed tree (what is not committed is not tested here):
#   python -m build   -> the sdist, then the wheel built from that sdist, so
#                        the one compile also proves the archive is complete;
#   a fresh virtual environment -> pip install of that wheel and its runtime
#                        dependencies (pinned to requirements.txt);
#   outside the checkout -> import, version, type information, and a small
#                        graph compared with a NumPy reference.
# Build isolation is on, as for `pip install .`: the build requirements come
# from the package index.
#
#   tests/install/check_install.sh [PYTHON]   (default .venv/bin/python)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="${1:-$root/.venv/bin/python}"
jobs="${JOBS:-2}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

git clone --quiet --no-hardlinks "$root" "$work/src"
PIP_CONSTRAINT="$root/requirements.txt" "$py" -m build --outdir "$work/dist" \
    -Ccmake.define.CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$work/src" >"$work/build.log" 2>&1 \
    || { tail -n 40 "$work/build.log"; echo "check_install: python -m build failed" >&2; exit 1; }
sdists=("$work"/dist/trelk_matrix-*.tar.gz)
wheels=("$work"/dist/trelk_matrix-*.whl)
[[ -f "${sdists[0]}" && -f "${wheels[0]}" ]] || { ls "$work/dist"; echo "check_install: missing sdist or wheel" >&2; exit 1; }
listing="$(tar -tzf "${sdists[0]}")"
for member in CMakeLists.txt src/python/module.cpp python/trelk_matrix/__init__.py python/trelk_matrix/py.typed \
        third_party/hnswlib-0.8.0/hnswlib/hnswlib.h third_party/hnswlib-0.8.0/LICENSE; do
    grep -qx "trelk_matrix-[^/]*/$member" <<<"$listing" || { echo "check_install: the sdist lacks $member" >&2; exit 1; }
done

"$py" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-compile -c "$root/requirements.txt" "${wheels[0]}"

cd "$work"
"$work/venv/bin/python" - "$root/pyproject.toml" <<'PYEOF'
import pathlib, sys, tomllib

import numpy as np

import trelk_matrix as tm

package = pathlib.Path(tm.__file__).parent
assert not package.is_relative_to(pathlib.Path(sys.argv[1]).parent), f"imported from the checkout: {package}"
declared = tomllib.loads(pathlib.Path(sys.argv[1]).read_text())["project"]["version"]
assert tm.__version__ == declared, (tm.__version__, declared)
assert (package / "py.typed").is_file() and (package / "trelk_matrix_py.pyi").is_file()
import scipy.sparse  # a runtime dependency the install must bring

rng = np.random.default_rng(7)
x = scipy.sparse.random(60, 40, density=0.3, format="csr", dtype=np.float64, random_state=rng)
x = x + scipy.sparse.eye(60, 40, format="csr")  # no empty rows
k = 4
matrix = tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)
ids, sims, _ = tm.build_knn_graph(matrix, k).to_numpy()
ids, sims = ids.reshape(60, k), sims.reshape(60, k)
dense = x.toarray()
unit = dense / np.linalg.norm(dense, axis=1, keepdims=True)
reference = unit @ unit.T
np.fill_diagonal(reference, -np.inf)
expected = np.sort(reference, axis=1)[:, ::-1][:, :k]
assert np.allclose(sims, expected, atol=1e-5), np.abs(sims - expected).max()
assert np.allclose(np.take_along_axis(reference, ids, axis=1), sims, atol=1e-5)
print(f"check_install: trelk_matrix {tm.__version__} built from its sdist, installed and working")
PYEOF
