"""
Cache-aligned Block_CSR sparse matrix engine for single-cell RNA sequencing data with zero-copy pybind11 bindings.
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import os
import typing
__all__: list[str] = ['BlockCSR', 'HnswIndex', 'KnnGraph', 'block_pair_knn', 'build_knn_graph', 'build_knn_graph_dense', 'has_hnsw', 'hnsw_index_bytes', 'simd_isa', 'to_aligned']
class BlockCSR:
    @staticmethod
    def from_scipy_csr(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, n_rows: typing.SupportsInt | typing.SupportsIndex, n_cols: typing.SupportsInt | typing.SupportsIndex) -> BlockCSR:
        """
        Build from scipy CSR buffers. Adopts them in place when they are float32/int32, C-contiguous, 64-byte aligned and non-writeable; copies otherwise. In practice that means pass to_aligned() output to get the in-place path -- a writeable array is always copied, because borrowing memory Python can still mutate or reallocate is not memory-safe. Check .is_zero_copy to see which happened.
        
        The copy path narrows like to_aligned(): float64 values and int64 indices are range-checked, and any other dtype is refused rather than converted silently.
        """
    def __init__(self) -> None:
        ...
    @property
    def is_zero_copy(self) -> bool:
        """
        True if the source buffers were adopted rather than copied.
        """
    @property
    def nnz(self) -> int:
        ...
    @property
    def shape(self) -> tuple[int, int]:
        ...
class KnnGraph:
    def __getstate__(self) -> tuple:
        ...
    def __len__(self) -> int:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def to_numpy(self) -> tuple:
        ...
    @property
    def ids(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Neighbour ids as an (n_rows, k) int32 view of the graph's own memory, nearest first; -1 marks an empty slot. The view keeps the graph alive.
        """
    @property
    def k(self) -> int:
        ...
    @property
    def n_rows(self) -> int:
        ...
    @property
    def sampled_recall(self) -> float | None:
        ...
    @property
    def similarities(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Cosine similarities as an (n_rows, k) float32 view of the graph's own memory, nearest first; 0.0 in empty slots. The view keeps the graph alive.
        """
class HnswIndex:
    """
    A persistable approximate nearest-neighbour index over dense float32 vectors.
    
    Vectors are unit-normalised on insertion, so the reported similarity is cosine.
    
        idx = trelk_matrix.HnswIndex(dim=50, capacity=1_300_000)
        idx.add_dense(atlas_pca)          # float32 (n, 50)
        idx.set_labels(barcodes)          # optional
        idx.save_index("pbmc1M.hnsw")     # writes pbmc1M.hnsw + pbmc1M.hnsw.meta
    
        idx = trelk_matrix.HnswIndex.load_index("pbmc1M.hnsw")
        graph = idx.query_dense(new_cells_pca, k=15)
    
    SECURITY: load_index() trusts the file it is given. It validates the header,
    the geometry and the checksum, but hands the graph body to the HNSW library's
    own parser. Load index files only from sources you would trust to run code.
    Never wire loading into a network-facing service.
    """
    @staticmethod
    def load_index(path: os.PathLike | str | bytes, ef_search: typing.SupportsInt | typing.SupportsIndex = 0, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, max_index_bytes: typing.SupportsInt | typing.SupportsIndex = 8589934592, use_trelk_space: bool = True, verify_checksum: bool = True, progress: typing.Any = None) -> HnswIndex:
        """
        Load an index written by save_index().
        
        verify_checksum re-reads the payload to check its CRC-32. Leave it on unless you just wrote the file yourself: it is what catches a payload truncated or corrupted AFTER it was written. A save that runs out of disk is refused by save_index() itself, which compares the bytes on disk against the size hnswlib computes for the graph.
        """
    def __init__(self, dim: typing.SupportsInt | typing.SupportsIndex, capacity: typing.SupportsInt | typing.SupportsIndex, M: typing.SupportsInt | typing.SupportsIndex = 16, ef_construction: typing.SupportsInt | typing.SupportsIndex = 200, ef_search: typing.SupportsInt | typing.SupportsIndex = 0, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, max_index_bytes: typing.SupportsInt | typing.SupportsIndex = 8589934592, use_trelk_space: bool = True) -> None:
        ...
    def __len__(self) -> int:
        ...
    def __reduce__(self) -> tuple:
        ...
    def add_csr(self, matrix: BlockCSR, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None) -> None:
        """
        Append every row of a BlockCSR, densifying on the fly. The index stores dense vectors, so sparsity does not reduce its memory.
        """
    def add_dense(self, data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], num_threads: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None) -> None:
        """
        Append rows of a dense (n_obs, n_dims) float32 array to the index.
        """
    def query_csr(self, matrix: BlockCSR, k: typing.SupportsInt | typing.SupportsIndex, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None) -> KnnGraph:
        """
        k nearest index members for each row of a BlockCSR query matrix.
        """
    def query_dense(self, data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], k: typing.SupportsInt | typing.SupportsIndex, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None) -> KnnGraph:
        """
        k nearest index members for each row of a dense query array.
        
        Neighbour ids are index labels (insertion order). Query rows are treated as foreign to the index, so a query identical to an indexed vector will return that vector as its own nearest neighbour.
        """
    def save_index(self, path: os.PathLike | str | bytes, progress: typing.Any = None) -> None:
        """
        Write the index as a pair of files: <path> and <path>.meta. Both are required to load it again.
        """
    def set_ef(self, ef: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Query-time candidate breadth. Higher is more accurate and slower; 0 restores the default of max(2k, 64).
        """
    def set_labels(self, names: collections.abc.Sequence[str]) -> None:
        """
        Attach per-element names (e.g. cell barcodes), in insertion order. Serialized with the index.
        """
    @property
    def M(self) -> int:
        ...
    @property
    def capacity(self) -> int:
        ...
    @property
    def dim(self) -> int:
        ...
    @property
    def ef_construction(self) -> int:
        ...
    @property
    def labels(self) -> list[str]:
        ...
    @property
    def use_trelk_space(self) -> bool:
        ...
def _knn_graph_from_arrays(ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], similarities: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], k: typing.SupportsInt | typing.SupportsIndex) -> KnnGraph:
    """
    Copies flat (or n x k) int32 ids and float32 similarities into a new KnnGraph.
    """
def block_pair_knn(block: BlockCSR, offset: typing.SupportsInt | typing.SupportsIndex, k: typing.SupportsInt | typing.SupportsIndex, other: BlockCSR = None, other_offset: typing.SupportsInt | typing.SupportsIndex = 0) -> KnnGraph:
    """
    Exact cosine k-NN candidates of one block pair of a row-blocked matrix.
    
    ``block`` holds global rows offset .. offset + n - 1; ``other`` (optional) holds
    global rows other_offset .. other_offset + m - 1 and must lie after ``block``.
    Without ``other`` the pairs inside ``block`` are compared; with it, only the
    pairs between the two blocks. The result lists, for the rows of ``block``
    followed by the rows of ``other``, the k best candidates best first (similarity
    descending, ties by lower id), with global ids and -1 / 0.0 padding. Every pair
    is computed exactly as build_knn_graph(method='brute') computes it, so merging
    the lists of every pair (I, J), I <= J, under that order reproduces the
    whole-matrix graph bit for bit. Runs on one thread without the GIL.
    """
def build_knn_graph(matrix: BlockCSR, k: typing.SupportsInt | typing.SupportsIndex, method: str = 'brute', M: typing.SupportsInt | typing.SupportsIndex = 16, ef_construction: typing.SupportsInt | typing.SupportsIndex = 200, ef_search: typing.SupportsInt | typing.SupportsIndex = 0, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, max_index_bytes: typing.SupportsInt | typing.SupportsIndex = 8589934592, use_trelk_space: bool = True, progress: typing.Any = None) -> KnnGraph:
    """
    Cosine k-NN graph over a BlockCSR.
    
    method='brute': exact, O(n^2), deterministic.
    method='hnsw':  approximate, scales to 1M+ cells, NOT deterministic when
                    built multi-threaded. Note hnswlib stores DENSE vectors, so
                    memory is n_cells * n_genes * 4 bytes regardless of input
                    sparsity -- for wide gene-space matrices prefer
                    build_knn_graph_dense() on a PCA embedding.
    """
def build_knn_graph_dense(data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], k: typing.SupportsInt | typing.SupportsIndex, method: str = 'hnsw', M: typing.SupportsInt | typing.SupportsIndex = 16, ef_construction: typing.SupportsInt | typing.SupportsIndex = 200, ef_search: typing.SupportsInt | typing.SupportsIndex = 0, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, max_index_bytes: typing.SupportsInt | typing.SupportsIndex = 8589934592, use_trelk_space: bool = True, internal_degree: typing.SupportsInt | typing.SupportsIndex = 0, max_candidates: typing.SupportsInt | typing.SupportsIndex = 0, n_trees: typing.SupportsInt | typing.SupportsIndex = 0, leaf_size: typing.SupportsInt | typing.SupportsIndex = 0, max_iterations: typing.SupportsInt | typing.SupportsIndex = 0, random_seed: typing.SupportsInt | typing.SupportsIndex = 100, recall_sample: typing.SupportsInt | typing.SupportsIndex = 0, deterministic: bool = True, progress: typing.Any = None) -> KnnGraph:
    """
    Approximate cosine k-NN over a dense (n_obs, n_dims) float32 array, e.g. a
    PCA embedding. This is the path that scales to 1M+ cells.
    """
def has_hnsw() -> bool:
    """
    Whether approximate k-NN (hnswlib) was compiled in.
    """
def hnsw_index_bytes(n_obs: typing.SupportsInt | typing.SupportsIndex, n_dims: typing.SupportsInt | typing.SupportsIndex, M: typing.SupportsInt | typing.SupportsIndex = 16) -> int:
    """
    Estimated resident bytes for an HNSW index. Check this before building on
    wide matrices: hnswlib is dense, so sparsity does not reduce it.
    """
def simd_isa() -> str:
    """
    Name of the SIMD kernel selected at runtime: 'avx512', 'avx2' (x86-64), 'neon' (arm64) or 'scalar'.
    
    Override with TRELK_FORCE_ISA=scalar|neon|avx2|avx512 to pin the kernel, e.g. to compare a vector path against the scalar reference on one host. Requesting a path that was not compiled in is ignored.
    """
def to_aligned(array: numpy.ndarray) -> typing.Any:
    """
    Return a 64-byte-aligned, READ-ONLY copy of a 1-D array so from_scipy_csr can adopt it without copying. float64 is narrowed to float32 and int64 to int32.
    
    The result is deliberately immutable: it is capsule-backed, so NumPy refuses both in-place writes and resize(), which is what makes it safe for the engine to borrow. Mutate your source array before calling this, not the array it returns.
    """
