"""
Cache-aligned Block_CSR sparse matrix engine for single-cell RNA sequencing data with zero-copy pybind11 bindings.
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import os
import typing
__all__: list[str] = ['BlockCSR', 'HnswIndex', 'KnnGraph', 'block_pair_knn', 'build_knn_graph', 'build_knn_graph_dense', 'has_hnsw', 'hnsw_defaults', 'hnsw_index_bytes', 'simd_isa', 'to_aligned']
class BlockCSR:
    """
    A sparse matrix in CSR form: float32 values, int32 column indices, 64-byte aligned.
    
    Rows are cells and columns genes. Make one with trelk_matrix.to_block_csr(X)
    from any SciPy sparse matrix or 2-D array, or with BlockCSR.from_scipy_csr()
    from the three CSR buffers (adopted without a copy when they come from
    to_aligned()). Validated strictly on construction: column indices in range and
    increasing along each row, finite values. BlockCSR() is the empty 0 x 0 matrix.
    
    Attributes
    ----------
    shape : tuple of int
        (n_rows, n_cols).
    nnz : int
        Stored entries.
    is_zero_copy : bool
        Whether the buffers were adopted rather than copied.
    """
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
    """
    A k-nearest-neighbour graph: for each row, k neighbour ids and their distances under the graph's metric.
    
    Returned by build_knn_graph, build_knn_graph_dense and the HnswIndex queries;
    not constructible from Python. Neighbours are stored nearest first; an empty
    slot (fewer than k candidates) holds id -1 (distance inf). Ids are row
    numbers of the matrix for a graph over its own rows (a row never lists
    itself), or index labels for a query. trelk_matrix.to_csr() gives
    scikit-learn's sparse form, trelk_matrix.label_names() the names of the
    neighbours with empty slots left empty. Pickles and deep-copies.
    
    Attributes
    ----------
    k : int
        Neighbours per row.
    n_rows : int
        Rows of the graph (also len(graph)).
    ids : numpy.ndarray of shape (n_rows, k), int32
        Neighbour ids, a read-only view of the graph's memory.
    metric : str
        The metric the graph was built under: 'cosine', 'euclidean',
        'sqeuclidean', 'correlation' or 'inner_product'.
    distances : numpy.ndarray of shape (n_rows, k), float64
        Distances in the metric's own units, as scikit-learn reports them:
        1 - similarity for cosine and correlation (clipped to [0, 2]), the
        Euclidean distance, its square, or 1 - inner product; inf in an empty
        slot.
    similarities : numpy.ndarray of shape (n_rows, k), float32
        Cosine similarities (Pearson correlations, inner products under those
        metrics), a read-only view of the graph's memory. A euclidean or
        sqeuclidean graph has none: reading it raises ValueError.
    sampled_recall : float or None
        The recall measured on a sample of rows against the exact search, when
        the graph was built with recall_sample > 0; None otherwise.
    recall_estimate : float or None
        The recall estimated while building towards target_recall; None when
        the build had no target.
    recall_interval : tuple of (float, float) or None
        The estimate's two-sided 95 % confidence interval (low, high).
    recall_target : float or None
        The target_recall the build refined towards.
    """
    def __getstate__(self) -> tuple:
        ...
    def __len__(self) -> int:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def to_numpy(self) -> tuple:
        """
        The graph as flat arrays: (ids, similarities, k).
        
        Returns
        -------
        ids : numpy.ndarray of shape (n_rows * k,), int32
            Neighbour ids row after row, -1 in an empty slot.
        similarities : numpy.ndarray of shape (n_rows * k,), float32
            Cosine similarities in the same order, 0.0 in an empty slot. Under
            another metric, its stored values: the similarity for 'correlation' and
            'inner_product', the negated distance for 'euclidean' and 'sqeuclidean'
            (higher is nearer for every metric).
        k : int
            Neighbours per row; ids.reshape(-1, k) is the same as graph.ids.
        
        Both arrays are views of the graph's own memory and keep it alive.
        """
    @property
    def distances(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Distances as a new (n_rows, k) float64 array, nearest first, in the metric's units and scikit-learn's conventions: 1 - similarity clipped to [0, 2] for 'cosine' and 'correlation', the Euclidean distance for 'euclidean', its square for 'sqeuclidean', 1 - inner product for 'inner_product'; inf in empty slots.
        """
    @property
    def ids(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Neighbour ids as an (n_rows, k) int32 view of the graph's own memory, nearest first; -1 marks an empty slot. The view keeps the graph alive.
        """
    @property
    def k(self) -> int:
        """
        Neighbours per row (int).
        """
    @property
    def metric(self) -> str:
        """
        The metric the graph was built under (str): 'cosine', 'euclidean', 'sqeuclidean', 'correlation' or 'inner_product'.
        """
    @property
    def n_rows(self) -> int:
        """
        Rows of the graph (int): the rows of the matrix it was built over, or the query rows. A graph with k = 0 keeps no trace of its rows and has n_rows 0.
        """
    @property
    def recall_estimate(self) -> float | None:
        """
        Recall estimated by a build with target_recall, on a seeded sample of rows against their exact neighbours (float in [0, 1]), or None when the build had no target.
        """
    @property
    def recall_interval(self) -> tuple[float, float] | None:
        """
        Two-sided 95 % confidence interval (low, high) of recall_estimate, taken over the sampled rows' own recalls, or None when the build had no target.
        """
    @property
    def recall_target(self) -> float | None:
        """
        The target_recall the build refined towards (float in (0, 1]), or None when the build had no target.
        """
    @property
    def sampled_recall(self) -> float | None:
        """
        Recall against the exact search on the rows sampled by recall_sample (float in [0, 1]), or None when the graph was built without recall_sample.
        """
    @property
    def similarities(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Cosine similarities as an (n_rows, k) float32 view of the graph's own memory, nearest first; 0.0 in empty slots. The view keeps the graph alive. Under 'correlation' the Pearson correlations, under 'inner_product' the inner products; a 'euclidean' or 'sqeuclidean' graph holds distances only and raises ValueError here (read distances).
        """
class HnswIndex:
    """
    A persistable approximate nearest-neighbour index over dense float32 vectors.
    
    An HNSW graph (hnswlib 0.8.0) for mapping new cells onto an atlas: add the
    atlas' rows (add_dense, add_csr), optionally name them (set_labels), save the
    pair of files (save_index) and load it again (load_index), and query it with
    new rows (query_dense, query_csr). A row's id in every result is its insertion
    position. Thread-safe for concurrent queries.
    
    Parameters
    ----------
    dim : int
        Width of every vector, 1 to 1,048,576 (the number of PCs, say).
    capacity : int
        Rows the index can hold, at most 2,147,483,647; memory is reserved for
        all of them (hnsw_index_bytes(capacity, dim, M) estimates it).
    M : int, default=16
        Links per row, 2 to 10,000. Higher recall for memory (about 8 M bytes a
        row) and build time; 16 suits 10 to 100 dimensions, 32 or more harder data.
    ef_construction : int, default=200
        Breadth of the search that links each inserted row. Higher recall for
        build time only.
    ef_search : int, default=0
        Breadth of a query, at least k + 1; 0 for max(2k, 64). Higher recall for
        query time; set_ef changes it later, and it is saved with the index.
    num_threads : int, default=0
        Threads of the index's calls that are given none, 0 for the OpenMP
        default.
    max_index_bytes : int, default=8589934592
        Refuse (ValueError) before allocating an index estimated above this.
    use_trelk_space : bool, default=True
        This package's SIMD kernels (True) or hnswlib's own spaces (False:
        inner product, or L2 under the euclidean metrics); they agree up to
        rounding.
    metric : str, default='cosine'
        'cosine', 'euclidean', 'sqeuclidean', 'correlation' or 'inner_product'
        (scikit-learn's 'l2' is 'euclidean'); an unknown name is a ValueError
        listing them. Under cosine, vectors are unit-normalised on insertion;
        correlation centres and unit-normalises them; the others store them as
        given. Query rows are prepared the same way, results carry the metric
        (KnnGraph.distances in its units), and a saved index loads back in its
        metric.
    
    Attributes
    ----------
    dim, capacity, M, ef_construction, metric, use_trelk_space
        As built (or as loaded from the files); len(index) is the rows added.
    labels : list of str
        The names set_labels gave, in insertion order (a new list per access).
    
    Examples
    --------
        idx = trelk_matrix.HnswIndex(dim=50, capacity=1_300_000)
        idx.add_dense(atlas_pca)          # float32 (n, 50)
        idx.set_labels(barcodes)          # optional
        idx.save_index("pbmc1M.hnsw")     # writes pbmc1M.hnsw + pbmc1M.hnsw.meta
    
        idx = trelk_matrix.HnswIndex.load_index("pbmc1M.hnsw", metric="cosine")
        graph = idx.query_dense(new_cells_pca, k=15, target_recall=0.95)
    
    SECURITY: load_index() trusts the file it is given. It validates the header,
    the geometry and the checksum, but hands the graph body to the HNSW library's
    own parser. Load index files only from sources you would trust to run code.
    Never wire loading into a network-facing service.
    
    See Also
    --------
    build_knn_graph_dense : the graph of an embedding over itself.
    docs/parameters.md : what M, ef_construction and ef_search trade.
    """
    @staticmethod
    def load_index(path: os.PathLike | str | bytes, ef_search: typing.SupportsInt | typing.SupportsIndex = 0, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, max_index_bytes: typing.SupportsInt | typing.SupportsIndex = 8589934592, use_trelk_space: bool = True, verify_checksum: bool = True, metric: str | None = None, progress: typing.Any = None) -> HnswIndex:
        """
        Load an index written by save_index().
        
        verify_checksum re-reads the payload to check its CRC-32. Leave it on unless you just wrote the file yourself: it is what catches a payload truncated or corrupted AFTER it was written. A save that runs out of disk is refused by save_index() itself, which compares the bytes on disk against the size hnswlib computes for the graph.
        
        Parameters
        ----------
        path : str, bytes or os.PathLike
            The index file that save_index() wrote, not its .meta sidecar.
        ef_search : int, default=0
            Query breadth, 0 for the one saved with the index. Higher recall for
            query time.
        num_threads : int, default=0
            The index's default thread count, 0 for the OpenMP default.
        max_index_bytes : int, default=8589934592
            Refuse an index whose resident size would exceed this.
        use_trelk_space : bool, default=True
            This package's SIMD kernels (True) or hnswlib's inner-product space.
        verify_checksum : bool, default=True
            Re-read the payload to check its CRC-32: one more pass over the file.
        metric : str or None, default=None
            The metric the caller expects (any name the constructor takes): an
            index of another metric is refused before its graph is read. None
            loads whatever metric the files record.
        progress : None, bool or callable, default=None
            None reports nothing; True draws a progress bar (tqdm when installed,
            else a counter on stderr); a callable is called as progress(done, total)
            on the calling thread about every 0.1 s and once at the end. The
            total is planned once, before any work, and includes the recall
            estimate and the whole refinement budget; work the call turns out not
            to need counts as done, so done only rises and ends at total. An
            exception it raises stops the call like Ctrl-C and propagates.
        
        Returns
        -------
        HnswIndex
        
        Raises
        ------
        RuntimeError
            When either file is missing, unreadable, damaged or inconsistent with
            the other. Through the trelk_matrix package, a missing file or folder,
            or a sidecar given in place of the index, raises IndexFileNotFoundError,
            which is also FileNotFoundError (likewise PermissionError).
        ValueError
            When the index would exceed max_index_bytes, or holds another metric
            than the one given.
        KeyboardInterrupt
            On Ctrl-C, within about a second; nothing is returned.
        """
    def __init__(self, dim: typing.SupportsInt | typing.SupportsIndex, capacity: typing.SupportsInt | typing.SupportsIndex, M: typing.SupportsInt | typing.SupportsIndex = 16, ef_construction: typing.SupportsInt | typing.SupportsIndex = 200, ef_search: typing.SupportsInt | typing.SupportsIndex = 0, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, max_index_bytes: typing.SupportsInt | typing.SupportsIndex = 8589934592, use_trelk_space: bool = True, metric: str = 'cosine') -> None:
        ...
    def __len__(self) -> int:
        ...
    def __reduce__(self) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def add_csr(self, matrix: BlockCSR, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None) -> None:
        """
        Append every row of a BlockCSR, densifying on the fly. The index stores dense vectors, so sparsity does not reduce its memory.
        
        Row i of the matrix gets the label len(index) + i, in insertion order.
        
        Parameters
        ----------
        matrix : BlockCSR of shape (n_obs, dim)
            trelk_matrix.to_block_csr(X) makes one from a SciPy matrix.
        num_threads : int, default=0
            Threads, 0 or negative for the index's own count (else the OpenMP
            default). More threads insert faster; the graph then depends on timing.
        progress : None, bool or callable, default=None
            None reports nothing; True draws a progress bar (tqdm when installed,
            else a counter on stderr); a callable is called as progress(done, total)
            on the calling thread about every 0.1 s and once at the end. The
            total is planned once, before any work, and includes the recall
            estimate and the whole refinement budget; work the call turns out not
            to need counts as done, so done only rises and ends at total. An
            exception it raises stops the call like Ctrl-C and propagates.
        
        Returns
        -------
        None
        
        Raises
        ------
        TypeError
            For an argument of the wrong kind (a SciPy matrix: wrap it with
            to_block_csr; a dense array: use add_dense).
        ValueError
            When the width is not dim or the rows would exceed the capacity.
        KeyboardInterrupt
            On Ctrl-C, within about a second; a prefix of the rows stays inserted.
        """
    def add_dense(self, data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], num_threads: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None) -> None:
        """
        Append rows of a dense (n_obs, n_dims) float32 array to the index.
        
        Row i of the batch gets the label len(index) + i, in insertion order. A batch
        with a non-finite value is refused whole.
        
        Parameters
        ----------
        data : array-like of shape (n_obs, dim)
            Converted to a C-contiguous float32 array; prepared on insertion as the
            index's metric asks (unit-normalised under cosine).
        num_threads : int, default=0
            Threads, 0 or negative for the index's own count (else the OpenMP
            default). More threads insert faster; the graph then depends on timing.
        progress : None, bool or callable, default=None
            None reports nothing; True draws a progress bar (tqdm when installed,
            else a counter on stderr); a callable is called as progress(done, total)
            on the calling thread about every 0.1 s and once at the end. The
            total is planned once, before any work, and includes the recall
            estimate and the whole refinement budget; work the call turns out not
            to need counts as done, so done only rises and ends at total. An
            exception it raises stops the call like Ctrl-C and propagates.
        
        Returns
        -------
        None
        
        Raises
        ------
        TypeError
            For an argument of the wrong kind (a SciPy matrix or a BlockCSR: use
            add_csr).
        ValueError
            When data is not 2-D, its width is not dim, the batch would exceed the
            capacity, or a row's squared norm exceeds 1e34, as BlockCSR refuses it
            (nothing is inserted).
        RuntimeError
            For a non-finite value (nothing is inserted).
        KeyboardInterrupt
            On Ctrl-C, within about a second; rows 0..m-1 of the batch stay inserted
            under the next m labels, and the index stays usable.
        """
    def query_csr(self, matrix: BlockCSR, k: typing.SupportsInt | typing.SupportsIndex, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None, target_recall: float | None = None) -> KnnGraph:
        """
        k nearest index members for each row of a BlockCSR query matrix.
        
        Parameters
        ----------
        matrix : BlockCSR of shape (n_queries, dim)
            trelk_matrix.to_block_csr(X) makes one from a SciPy matrix.
        k : int
            Neighbours per query row. With fewer than k indexed rows, the row ends
            in empty slots (id -1, similarity 0.0).
        num_threads : int, default=0
            Threads, 0 or negative for the index's own count (else the OpenMP
            default).
        progress : None, bool or callable, default=None
            None reports nothing; True draws a progress bar (tqdm when installed,
            else a counter on stderr); a callable is called as progress(done, total)
            on the calling thread about every 0.1 s and once at the end. The
            total is planned once, before any work, and includes the recall
            estimate and the whole refinement budget; work the call turns out not
            to need counts as done, so done only rises and ends at total. An
            exception it raises stops the call like Ctrl-C and propagates.
        target_recall : float or None, default=None
            None queries once at the index's breadth, without an estimate. New
            cells at the index's defaults reached recall@15 of 0.984 to 1.000 on
            clustered, trajectory and PCA-like data (a shifted batch included),
            but 0.79 to 0.83 on a structureless Gaussian cloud (measured in
            docs/parameters.md); for mapping, target_recall=0.95 is advised.
            A number in (0, 1]: estimate the recall on a seeded sample of up to
            256 query rows against their exact neighbours among the indexed rows
            (min(n_queries, 256) x len(index) x dim operations a call, up to four
            times that when the interval straddles the target and the sample
            grows to 1,024 rows: costly when mapping a few rows at a time), and
            until the target is met (the lower end of the estimate's 95 %
            interval reaches it, or no sampled row missed a neighbour) query
            every row again at twice the breadth (at most twice, up to
            len(index)). Warns with RecallWarning, naming set_ef, when the
            target is still not met. The graph keeps
            recall_estimate, recall_interval and recall_target; the index's
            breadth is left as it was.
        
        Returns
        -------
        KnnGraph
            One row per query row of k index labels, nearest first, under the
            index's metric: graph.ids, (n_queries, k) int32, and graph.distances,
            (n_queries, k) float64 (under cosine also graph.similarities, float32
            cosines). trelk_matrix.label_names(graph, index.labels) names them.
        
        Raises
        ------
        TypeError
            For an argument of the wrong kind (a SciPy matrix: wrap it with
            to_block_csr; a dense array: use query_dense).
        ValueError
            When the width is not dim.
        KeyboardInterrupt
            On Ctrl-C, within about a second; nothing is returned.
        """
    def query_dense(self, data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], k: typing.SupportsInt | typing.SupportsIndex, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None, target_recall: float | None = None) -> KnnGraph:
        """
        k nearest index members for each row of a dense query array.
        
        Neighbour ids are index labels (insertion order). Query rows are treated as foreign to the index, so a query identical to an indexed vector will return that vector as its own nearest neighbour. A query that runs while another thread inserts answers from the rows of the insertions that had finished when it started, so every id names a row len(index) counted then.
        
        Parameters
        ----------
        data : array-like of shape (n_queries, dim)
            Converted to a C-contiguous float32 array.
        k : int
            Neighbours per query row. With fewer than k indexed rows, the row ends
            in empty slots (id -1, similarity 0.0).
        num_threads : int, default=0
            Threads, 0 or negative for the index's own count (else the OpenMP
            default).
        progress : None, bool or callable, default=None
            None reports nothing; True draws a progress bar (tqdm when installed,
            else a counter on stderr); a callable is called as progress(done, total)
            on the calling thread about every 0.1 s and once at the end. The
            total is planned once, before any work, and includes the recall
            estimate and the whole refinement budget; work the call turns out not
            to need counts as done, so done only rises and ends at total. An
            exception it raises stops the call like Ctrl-C and propagates.
        target_recall : float or None, default=None
            None queries once at the index's breadth, without an estimate. New
            cells at the index's defaults reached recall@15 of 0.984 to 1.000 on
            clustered, trajectory and PCA-like data (a shifted batch included),
            but 0.79 to 0.83 on a structureless Gaussian cloud (measured in
            docs/parameters.md); for mapping, target_recall=0.95 is advised.
            A number in (0, 1]: estimate the recall on a seeded sample of up to
            256 query rows against their exact neighbours among the indexed rows
            (min(n_queries, 256) x len(index) x dim operations a call, up to four
            times that when the interval straddles the target and the sample
            grows to 1,024 rows: costly when mapping a few rows at a time), and
            until the target is met (the lower end of the estimate's 95 %
            interval reaches it, or no sampled row missed a neighbour) query
            every row again at twice the breadth (at most twice, up to
            len(index)). Warns with RecallWarning, naming set_ef, when the
            target is still not met. The graph keeps
            recall_estimate, recall_interval and recall_target; the index's
            breadth is left as it was.
        
        Returns
        -------
        KnnGraph
            One row per query row of k index labels, nearest first, under the
            index's metric: graph.ids, (n_queries, k) int32, and graph.distances,
            (n_queries, k) float64 (under cosine also graph.similarities, float32
            cosines). trelk_matrix.label_names(graph, index.labels) names them.
        
        Raises
        ------
        TypeError
            For an argument of the wrong kind (a SciPy matrix or a BlockCSR: use
            query_csr).
        ValueError
            When data is not 2-D, its width is not dim, or a row's squared norm
            exceeds 1e34, as BlockCSR refuses it.
        KeyboardInterrupt
            On Ctrl-C, within about a second; nothing is returned.
        """
    def save_index(self, path: os.PathLike | str | bytes, progress: typing.Any = None) -> None:
        """
        Write the index as a pair of files: <path> and <path>.meta. Both are required to load it again.
        
        Both files are written under temporary names beside path and renamed into
        place only when the pair is complete, so a failed or interrupted save keeps
        the previous pair.
        
        Parameters
        ----------
        path : str, bytes or os.PathLike
            The index file; its folder must exist.
        progress : None, bool or callable, default=None
            None reports nothing; True draws a progress bar (tqdm when installed,
            else a counter on stderr); a callable is called as progress(done, total)
            on the calling thread about every 0.1 s and once at the end. The
            total is planned once, before any work, and includes the recall
            estimate and the whole refinement budget; work the call turns out not
            to need counts as done, so done only rises and ends at total. An
            exception it raises stops the call like Ctrl-C and propagates.
        
        Returns
        -------
        None
        
        Raises
        ------
        RuntimeError
            When the pair cannot be written, or after a batch was only partly
            inserted. Through the trelk_matrix package, a missing folder raises
            IndexFileNotFoundError, which is also FileNotFoundError (likewise
            PermissionError, IsADirectoryError).
        KeyboardInterrupt
            On Ctrl-C, within about a second; nothing is returned.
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
    def metric(self) -> str:
        ...
    @property
    def use_trelk_space(self) -> bool:
        ...
def _canonical_metric(name: str) -> str:
    ...
def _exact_value_slack(metric: str, dim: typing.SupportsInt | typing.SupportsIndex, value: typing.SupportsFloat | typing.SupportsIndex) -> float:
    ...
def _hnsw_self_graph(index: HnswIndex, rows: typing.Any, k: typing.SupportsInt | typing.SupportsIndex, target_recall: float | None = 0.97, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None) -> KnnGraph:
    ...
def _knn_graph_from_arrays(ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], similarities: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], k: typing.SupportsInt | typing.SupportsIndex, metric: str = 'cosine') -> KnnGraph:
    """
    Copies flat (or n x k) int32 ids and float32 stored values into a new KnnGraph of ``metric``.
    """
def _meets_target(estimate: typing.SupportsFloat | typing.SupportsIndex, low: typing.SupportsFloat | typing.SupportsIndex, target: typing.SupportsFloat | typing.SupportsIndex) -> bool:
    ...
def _metric_distances(scores: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], metric: str) -> numpy.typing.NDArray[numpy.float64]:
    ...
def _nearest_distances(queries: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], searched: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], k: typing.SupportsInt | typing.SupportsIndex, skip: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], metric: str, num_threads: typing.SupportsInt | typing.SupportsIndex = 1) -> numpy.typing.NDArray[numpy.float64]:
    ...
def _pair_distances(queries: BlockCSR, fitted: BlockCSR, ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], metric: str) -> numpy.typing.NDArray[numpy.float64]:
    ...
def _recall_more_rows(n: typing.SupportsInt | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex, have: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], count: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.int64]:
    ...
def _recall_sample_rows(n: typing.SupportsInt | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.int64]:
    ...
def _refinement_reach(n: typing.SupportsInt | typing.SupportsIndex, k: typing.SupportsInt | typing.SupportsIndex, internal_degree: typing.SupportsInt | typing.SupportsIndex = 0, max_candidates: typing.SupportsInt | typing.SupportsIndex = 0, ef_search: typing.SupportsInt | typing.SupportsIndex = 0, dim: typing.SupportsInt | typing.SupportsIndex = 0, max_index_bytes: typing.SupportsInt | typing.SupportsIndex = 8589934592, num_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> dict:
    ...
def _straddles_target(estimate: typing.SupportsFloat | typing.SupportsIndex, low: typing.SupportsFloat | typing.SupportsIndex, high: typing.SupportsFloat | typing.SupportsIndex, target: typing.SupportsFloat | typing.SupportsIndex) -> bool:
    ...
def _summarise_recall(hits: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], expected: typing.SupportsInt | typing.SupportsIndex, n: typing.SupportsInt | typing.SupportsIndex) -> tuple[float, float, float]:
    ...
def block_pair_knn(block: BlockCSR, offset: typing.SupportsInt | typing.SupportsIndex, k: typing.SupportsInt | typing.SupportsIndex, other: BlockCSR = None, other_offset: typing.SupportsInt | typing.SupportsIndex = 0, metric: str = 'cosine') -> KnnGraph:
    """
    Exact k-NN candidates under ``metric`` of one block pair of a row-blocked matrix.
    
    ``block`` holds global rows offset .. offset + n - 1; ``other`` (optional) holds
    global rows other_offset .. other_offset + m - 1 and must lie after ``block``.
    Without ``other`` the pairs inside ``block`` are compared; with it, only the
    pairs between the two blocks. The result lists, for the rows of ``block``
    followed by the rows of ``other``, the k best candidates best first (stored value
    descending, ties by lower id), with global ids and -1 / 0.0 padding. Every pair
    is computed exactly as build_knn_graph(method='brute') computes it, so merging
    the lists of every pair (I, J), I <= J, under that order reproduces the
    whole-matrix graph bit for bit. Runs on one thread without the GIL.
    """
def build_knn_graph(matrix: BlockCSR, k: typing.SupportsInt | typing.SupportsIndex, method: str = 'brute', M: typing.SupportsInt | typing.SupportsIndex = 16, ef_construction: typing.SupportsInt | typing.SupportsIndex = 200, ef_search: typing.SupportsInt | typing.SupportsIndex = 0, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, max_index_bytes: typing.SupportsInt | typing.SupportsIndex = 8589934592, use_trelk_space: bool = True, target_recall: float | None = 0.97, progress: typing.Any = None, metric: str = 'cosine') -> KnnGraph:
    """
    k-NN graph of a BlockCSR's rows under a metric (cosine by default).
    
    method='brute': exact, O(n^2), deterministic.
    method='hnsw':  approximate, scales to 1M+ cells, NOT deterministic when
                    built multi-threaded. Note hnswlib stores DENSE vectors, so
                    memory is n_cells * n_genes * 4 bytes regardless of input
                    sparsity -- for wide gene-space matrices prefer
                    build_knn_graph_dense() on a PCA embedding.
    
    Parameters
    ----------
    matrix : BlockCSR
        Cells x genes. trelk_matrix.to_block_csr(X) makes one from any SciPy
        sparse matrix; trelk_matrix.knn_graph(X, k) does both in one call.
    k : int
        Neighbours per row, not counting the row itself. A row with fewer than
        k other rows ends in empty slots (id -1, similarity 0.0).
    method : {'brute', 'hnsw'}, default='brute'
        'brute' is exact, costing time in proportion to n^2 and memory to n * k;
        'hnsw' builds a temporary dense index, trading a little recall for time
        that grows about as n log n.
    M : int, default=16
        'hnsw' only: links per row. Higher recall for more memory and build time.
    ef_construction : int, default=200
        'hnsw' only: build-time breadth. Higher recall for build time only.
    ef_search : int, default=0
        'hnsw' only: query breadth, 0 for max(2k, 64). Higher recall for query
        time.
    num_threads : int, default=0
        'hnsw' only: threads, 0 or negative for the OpenMP default. 'brute' runs
        on the OpenMP default (OMP_NUM_THREADS), and its graph is the same for
        any thread count.
    max_index_bytes : int, default=8589934592
        'hnsw' only: refuse before allocating when the index would need more
        (hnsw_index_bytes gives the estimate).
    use_trelk_space : bool, default=True
        'hnsw' only: True measures distances with this package's SIMD kernels,
        False with hnswlib's inner-product space; they agree up to rounding.
    target_recall : float or None, default=0.97
        'hnsw' only: estimate the graph's recall on a seeded sample of up to 256
        rows (1,024 when the interval straddles the target) against their exact
        neighbours, and until the target is met (the lower end of the estimate's
        95 % interval reaches it, or no sampled row missed a neighbour), query
        every row again at twice the breadth (at most twice). The package's
        function warns with RecallWarning when the target is still not met. The estimate, its
        interval and the target are kept as graph.recall_estimate,
        graph.recall_interval and graph.recall_target. None turns it off; the
        exact 'brute' search needs no estimate.
    progress : None, bool or callable, default=None
        None reports nothing; True draws a progress bar (tqdm when installed,
        else a counter on stderr); a callable is called as progress(done, total)
        on the calling thread about every 0.1 s and once at the end. The
        total is planned once, before any work, and includes the recall
        estimate and the whole refinement budget; work the call turns out not
        to need counts as done, so done only rises and ends at total. An
        exception it raises stops the call like Ctrl-C and propagates.
    metric : str, default='cosine'
        'cosine', 'euclidean', 'sqeuclidean', 'correlation' (1 - Pearson,
        computed without densifying the matrix) or 'inner_product' ('brute'
        only: an approximate graph of a matrix's own rows is not sound under
        it). 'brute' returns the neighbours of a float64 search, up to values
        that round to the same float32 (those by lower row number).
    
    Returns
    -------
    KnnGraph
        n_rows rows of k neighbours, nearest first: graph.ids, (n_rows, k) int32
        row numbers, and graph.similarities, (n_rows, k) float32 cosines
        (graph.distances under any metric).
    
    Raises
    ------
    TypeError
        For an argument of the wrong kind (a SciPy matrix or a NumPy array in
        place of a BlockCSR, a negative k); the message names the call to use.
    ValueError
        For an unknown method or metric, inner_product with 'hnsw', or an
        'hnsw' index above max_index_bytes.
    KeyboardInterrupt
        On Ctrl-C, within about a second; nothing is returned.
    
    See Also
    --------
    build_knn_graph_dense : the graph of a dense embedding, also by NN-descent.
    to_csr : a graph as scikit-learn's sparse distance matrix.
    """
def build_knn_graph_dense(data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], k: typing.SupportsInt | typing.SupportsIndex, method: str = 'hnsw', M: typing.SupportsInt | typing.SupportsIndex = 16, ef_construction: typing.SupportsInt | typing.SupportsIndex = 200, ef_search: typing.SupportsInt | typing.SupportsIndex = 0, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, max_index_bytes: typing.SupportsInt | typing.SupportsIndex = 8589934592, use_trelk_space: bool = True, internal_degree: typing.SupportsInt | typing.SupportsIndex = 0, max_candidates: typing.SupportsInt | typing.SupportsIndex = 0, n_trees: typing.SupportsInt | typing.SupportsIndex = 0, leaf_size: typing.SupportsInt | typing.SupportsIndex = 0, max_iterations: typing.SupportsInt | typing.SupportsIndex = 0, random_seed: typing.SupportsInt | typing.SupportsIndex = 100, recall_sample: typing.SupportsInt | typing.SupportsIndex = 0, deterministic: bool = True, target_recall: float | None = 0.97, progress: typing.Any = None, metric: str = 'cosine') -> KnnGraph:
    """
    Approximate k-NN graph of a dense (n_obs, n_dims) float32 array under a metric
    (cosine by default), e.g. of a PCA embedding. This is the path that scales to 1M+ cells.
    
    Each row's k nearest other rows. method='hnsw' builds a temporary HNSW index
    over the rows; method='nndescent' refines random-projection trees by
    NN-descent and gives the same graph, bit for bit, for any thread count and
    the same random_seed. docs/parameters.md measures both.
    
    Parameters
    ----------
    data : array-like of shape (n_obs, n_dims)
        Converted to a C-contiguous float32 array. Non-finite values are refused.
    k : int
        Neighbours per row, not counting the row itself. A row with fewer than
        k other rows ends in empty slots (id -1, similarity 0.0).
    method : {'hnsw', 'nndescent'}, default='hnsw'
        'hnsw' is multi-threaded and not reproducible across thread counts;
        'nndescent' is usually faster for a self-graph and reproducible.
    M, ef_construction, ef_search : int, default=16, 200, 0
        'hnsw' only: links per row (recall for memory and build time), build
        breadth (recall for build time), query breadth (recall for query time;
        0 for max(2k, 64)).
    num_threads : int, default=0
        Threads, 0 or negative for the OpenMP default.
    max_index_bytes : int, default=8589934592
        Refuse before allocating when the estimated peak memory is larger.
        'nndescent' refines only as far as it allows; a RecallWarning of a
        refinement it cut short names it first.
    use_trelk_space : bool, default=True
        'hnsw' only: this package's SIMD kernels (True) or hnswlib's
        inner-product space (False); they agree up to rounding.
    internal_degree : int, default=0
        'nndescent' only: neighbours kept per row while building, 0 for
        max(k (1 + 0.33 log10(n / 10^4)), k + 5, 16). The main recall lever:
        higher recall for time and memory.
    max_candidates : int, default=0
        'nndescent' only: candidates joined per row and round, 0 for 1.25 x the
        internal degree. Higher recall for time.
    n_trees : int, default=0
        'nndescent' only: random-projection trees of the starting graph, 0 for
        3 + log10(n / 10^4), between 3 and 8. A better start for time.
    leaf_size : int, default=0
        'nndescent' only: rows per tree leaf at most, 0 for max(64, internal
        degree + 1). Larger leaves give a better start for time.
    max_iterations : int, default=0
        'nndescent' only: rounds at most, 0 for max(5, log2 n); building stops
        earlier once a round changes under 0.5 % of the lists.
    random_seed : int, default=100
        'nndescent' only: the same seed gives the same graph.
    recall_sample : int, default=0
        Both methods: compare this many rows (spread evenly) with the exact
        search and report their recall in KnnGraph.sampled_recall; 0 skips it.
        Costs about recall_sample x n similarity computations.
    deterministic : bool, default=True
        'nndescent' only: False applies updates as threads find them, a little
        faster but no longer reproducible.
    target_recall : float or None, default=0.97
        Estimate the graph's recall on a sample of up to 256 rows (every row of
        a smaller array) drawn from random_seed, against their exact
        neighbours; a listed row counts when it is as similar as the exact k-th,
        within the rounding of a double computation. The estimate costs a few
        per cent of the build. Until the target is met (the lower end of the
        estimate's 95 % interval reaches it, or no sampled row missed a
        neighbour, so a target of 1 is met by a perfect sample; an interval
        that reaches both sides of the target first grows the sample to 1,024
        rows), the build refines within a fixed budget: 'nndescent' widens its
        lists to 1.5x, then 2x the internal degree (straight to 2x when its
        estimate says 1.5x would fall short) and descends again from them (less
        work than building afresh at that degree), 'hnsw' queries every row
        again at twice, then four times the breadth. The package's function warns with
        RecallWarning, naming the parameter to raise, when the budget runs out
        below the target. The graph keeps recall_estimate, recall_interval and
        recall_target. None turns the estimate and the refinement off.
    progress : None, bool or callable, default=None
        None reports nothing; True draws a progress bar (tqdm when installed,
        else a counter on stderr); a callable is called as progress(done, total)
        on the calling thread about every 0.1 s and once at the end. The
        total is planned once, before any work, and includes the recall
        estimate and the whole refinement budget; work the call turns out not
        to need counts as done, so done only rises and ends at total. An
        exception it raises stops the call like Ctrl-C and propagates.
    metric : str, default='cosine'
        'cosine', 'euclidean', 'sqeuclidean' or 'correlation' (1 - Pearson).
        'inner_product' is refused: an approximate graph of the rows among
        themselves is not sound under it (build_knn_graph's exact search serves
        it, and an HnswIndex queried with new rows).
    
    Returns
    -------
    KnnGraph
        n_obs rows of k neighbours, nearest first: graph.ids, (n_obs, k) int32
        row numbers, and graph.similarities, (n_obs, k) float32 cosines
        (graph.distances under any metric).
    
    Raises
    ------
    TypeError
        For an argument of the wrong kind (a SciPy matrix or a BlockCSR in place
        of a dense array, a negative k); the message names the call to use.
    ValueError
        For an unknown method or metric, a metric the method cannot serve, data
        that is not 2-D, memory above max_index_bytes, or a row whose squared
        norm exceeds 1e34, as BlockCSR refuses it.
    RuntimeError
        For a non-finite value, naming the lowest such row.
    KeyboardInterrupt
        On Ctrl-C, within about a second; nothing is returned.
    
    See Also
    --------
    build_knn_graph : the graph of a sparse BlockCSR, exact or by HNSW.
    """
def has_hnsw() -> bool:
    """
    Whether approximate k-NN (hnswlib) was compiled in.
    """
def hnsw_defaults() -> dict:
    """
    The index parameters every call uses when it is not given them.
    
    Returns
    -------
    dict
        ``M``, ``ef_construction``, ``ef_search`` (0: automatic breadth max(2k, 64)), ``num_threads`` (0: the OpenMP
        default), ``max_index_bytes``, ``use_trelk_space`` and ``metric`` ('cosine'): the defaults of ``HnswIndex``,
        ``build_knn_graph`` and ``build_knn_graph_dense``, from the one record they are all read from.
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
    
    This build has the scalar and the AVX2/FMA kernels only: it answers 'avx2' or
    'scalar', and honours TRELK_FORCE_ISA=scalar and TRELK_FORCE_ISA=avx2 (the
    latter only on a processor with AVX2 and FMA); 'neon' and 'avx512' are
    ignored. TRELK_FORCE_SCALAR_DISPATCH=1 also forces 'scalar'. The choice is
    made once per process, at the first use.
    """
def to_aligned(array: numpy.ndarray) -> numpy.ndarray:
    """
    Return a 64-byte-aligned, READ-ONLY copy of a 1-D array so from_scipy_csr can adopt it without copying. float64 is narrowed to float32 and int64 to int32.
    
    The result is deliberately immutable: it is capsule-backed, so NumPy refuses both in-place writes and resize(), which is what makes it safe for the engine to borrow. Mutate your source array before calling this, not the array it returns.
    """
_default_target_recall: float = 0.97
_metrics: tuple = ('cosine', 'euclidean', 'sqeuclidean', 'correlation', 'inner_product')
_recall_sample_growth: int = 4
_recall_sample_rows_count: int = 256
