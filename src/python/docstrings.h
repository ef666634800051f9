/*
 * Holds the help texts that the binding files pass to pybind11, which shows them through help().
 * Each is an inline constant, so the header can be included by several source files and still
 * define each text once. Neighbouring literals are joined with nothing between them, so spaces and
 * line breaks at the seams must be written out. Texts state behaviour that lives elsewhere and
 * need changing along with it.
 */
#pragma once

// User-facing docstrings, kept together so their wording can be reviewed in
// one place.
namespace trelk::python::doc {

// The space before the closing quote of the first piece is what separates "pybind11" from
// "bindings" once the pieces are joined.
inline constexpr const char* module =
    "Cache-aligned Block_CSR sparse matrix engine for single-cell RNA sequencing data with zero-copy pybind11 "
    "bindings.";

// The conditions for adoption match what to_aligned promises to return, so these two texts have to
// be changed together.
inline constexpr const char* from_scipy_csr =
    "Build from scipy CSR buffers. Adopts them in place when they are float32/int32, C-contiguous, 64-byte aligned "
    "and non-writeable; copies otherwise. In practice that means pass to_aligned() output to get the in-place path "
    "-- a writeable array is always copied, because borrowing memory Python can still mutate or reallocate is not "
    "memory-safe. Check .is_zero_copy to see which happened.\n\nThe copy path narrows like to_aligned(): float64 "
    "values and int64 indices are range-checked, and any other dtype is refused rather than converted silently.";

inline constexpr const char* is_zero_copy = "True if the source buffers were adopted rather than copied.";

// The empty-slot marker agrees with the tests for a negative id in the graph's repr and distances.
inline constexpr const char* graph_ids =
    "Neighbour ids as an (n_rows, k) int32 view of the graph's own memory, nearest first; -1 marks an empty "
    "slot. The view keeps the graph alive.";

// The 0.0 is the stored filler of an empty slot; the distances property reports infinity for the
// same slot.
inline constexpr const char* graph_similarities =
    "Cosine similarities as an (n_rows, k) float32 view of the graph's own memory, nearest first; 0.0 in empty "
    "slots. The view keeps the graph alive.";

// Runs of spaces after a line break are part of the text and line up the continuation lines under
// each method. By the formula given, 1,000,000 cells with 2,000 genes need 8 GB for the vectors
// alone, while 50 components need 200 MB.
inline constexpr const char* build_knn_graph =
    "Cosine k-NN graph over a BlockCSR.\n\nmethod='brute': exact, O(n^2), deterministic.\nmethod='hnsw':  "
    "approximate, scales to 1M+ cells, NOT deterministic when\n                built multi-threaded. Note hnswlib "
    "stores DENSE vectors, so\n                memory is n_cells * n_genes * 4 bytes regardless of input\n        "
    "        sparsity -- for wide gene-space matrices prefer\n                build_knn_graph_dense() on a PCA "
    "embedding.";

inline constexpr const char* build_knn_graph_dense =
    "Approximate cosine k-NN over a dense (n_obs, n_dims) float32 array, e.g. a\nPCA embedding. This is the path "
    "that scales to 1M+ cells.";

inline constexpr const char* hnsw_index_bytes =
    "Estimated resident bytes for an HNSW index. Check this before building on\nwide matrices: hnswlib is dense, so "
    "sparsity does not reduce it.";

// The text is laid out by its own escapes: four leading spaces set off the sample code, and quotes
// inside it are escaped.
inline constexpr const char* hnsw_index =
    "\nA persistable approximate nearest-neighbour index over dense float32 vectors.\n\nVectors are unit-normalised "
    "on insertion, so the reported similarity is cosine.\n\n    idx = trelk_matrix.HnswIndex(dim=50, "
    "capacity=1_300_000)\n    idx.add_dense(atlas_pca)          # float32 (n, 50)\n    idx.set_labels(barcodes)   "
    "       # optional\n    idx.save_index(\"pbmc1M.hnsw\")     # writes pbmc1M.hnsw + pbmc1M.hnsw.meta\n\n    idx "
    "= trelk_matrix.HnswIndex.load_index(\"pbmc1M.hnsw\")\n    graph = idx.query_dense(new_cells_pca, k=15)\n\n"
    "SECURITY: load_index() trusts the file it is given. It validates the header,\nthe geometry and the checksum, "
    "but hands the graph body to the HNSW library's\nown parser. Load index files only from sources you would trust "
    "to run code.\nNever wire loading into a network-facing service.\n";

inline constexpr const char* add_dense = "Append rows of a dense (n_obs, n_dims) float32 array to the index.";

inline constexpr const char* add_csr =
    "Append every row of a BlockCSR, densifying on the fly. The index stores dense vectors, so sparsity does not "
    "reduce its memory.";

// For a query that is also in the index, its own entry can take one of the k places, so a caller
// who wants k others should ask for k + 1.
inline constexpr const char* query_dense =
    "k nearest index members for each row of a dense query array.\n\nNeighbour ids are index labels (insertion "
    "order). Query rows are treated as foreign to the index, so a query identical to an indexed vector will return "
    "that vector as its own nearest neighbour.";

inline constexpr const char* query_csr = "k nearest index members for each row of a BlockCSR query matrix.";

inline constexpr const char* save_index =
    "Write the index as a pair of files: <path> and <path>.meta. Both are required to load it again.";

// Two separate checks are described: the checksum at load finds later damage, the size comparison
// at save finds an incomplete write.
inline constexpr const char* load_index =
    "Load an index written by save_index().\n\nverify_checksum re-reads the payload to check its CRC-32. Leave it on "
    "unless you just wrote the file yourself: it is what catches a payload truncated or corrupted AFTER it was "
    "written. A save that runs out of disk is refused by save_index() itself, which compares the bytes on disk "
    "against the size hnswlib computes for the graph.";

inline constexpr const char* set_labels =
    "Attach per-element names (e.g. cell barcodes), in insertion order. Serialized with the index.";

// By this rule k = 15 gives 64, since 2k is only 30, and k = 50 gives 100; the floor stops
// mattering above k = 32.
inline constexpr const char* set_ef =
    "Query-time candidate breadth. Higher is more accurate and slower; 0 restores the default of max(2k, 64).";

inline constexpr const char* has_hnsw = "Whether approximate k-NN (hnswlib) was compiled in.";

// Read-only output is a condition for adoption in from_scipy_csr, so it is part of the contract
// and not a detail of the copy.
inline constexpr const char* to_aligned =
    "Return a 64-byte-aligned, READ-ONLY copy of a 1-D array so from_scipy_csr can adopt it without copying. "
    "float64 is narrowed to float32 and int64 to int32.\n\nThe result is deliberately immutable: it is "
    "capsule-backed, so NumPy refuses both in-place writes and resize(), which is what makes it safe for the engine "
    "to borrow. Mutate your source array before calling this, not the array it returns.";

// The names listed as results are the same words that the environment variable accepts, so a
// reported name can be used to pin that kernel.
inline constexpr const char* simd_isa =
    "Name of the SIMD kernel selected at runtime: 'avx512', 'avx2' (x86-64), 'neon' (arm64) or 'scalar'.\n\n"
    "Override with TRELK_FORCE_ISA=scalar|neon|avx2|avx512 to pin the kernel, e.g. to compare a vector path against "
    "the scalar reference on one host. Requesting a path that was not compiled in is ignored.";

}  // namespace trelk::python::doc
