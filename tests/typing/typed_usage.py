"""A small analyst's script that the type checker must accept against the
installed package's stubs (and that must also run)."""

import numpy as np
import numpy.typing as npt

import trelk_matrix as tm


def neighbour_ids(graph: tm.KnnGraph, n_rows: int) -> npt.NDArray[np.int32]:
    ids, _sims, k = graph.to_numpy()
    return np.asarray(ids, dtype=np.int32).reshape(n_rows, int(k))


def main() -> None:
    version: str = tm.__version__
    rng = np.random.default_rng(0)
    embedding = rng.standard_normal((200, 8)).astype(np.float32)

    graph = tm.build_knn_graph_dense(embedding, 5, M=8, ef_construction=50, num_threads=1)
    ids = neighbour_ids(graph, len(embedding))

    index = tm.HnswIndex(dim=8, capacity=len(embedding))
    index.add_dense(embedding)
    index.set_labels([f"cell{i}" for i in range(len(embedding))])
    first: str = index.labels[0]
    size: int = len(index)
    nbytes: int = tm.hnsw_index_bytes(size, index.dim)

    sparse = tm.BlockCSR.from_scipy_csr(
        tm.to_aligned(np.array([1.0, 2.0], dtype=np.float32)),
        tm.to_aligned(np.array([0, 1], dtype=np.int32)),
        tm.to_aligned(np.array([0, 1, 2], dtype=np.int32)),
        2, 2,
    )
    rows, cols = sparse.shape
    exact = tm.build_knn_graph(sparse, 1)
    print(version, ids.shape, first, nbytes, rows + cols, exact.k, tm.simd_isa())


if __name__ == "__main__":
    main()
