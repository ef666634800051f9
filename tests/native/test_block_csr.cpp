/*
 * Exercises how a Block_CSR comes to hold its three buffers: from_raw copies the caller's spans
 * into aligned storage, while adopt borrows them and keeps an owner handle for as long as a matrix
 * uses them. Refusals are compared by their full text through message_of, so the tests also fix
 * the order of the checks: array sizes come before alignment, the nnz limit before the row
 * offsets, and the row offsets before the column indices.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/block_csr.h"

namespace {

using Csr = trelk::Block_CSR<float>;
using trelk::index_type;

// Counts live copies so tests can see when an adopted matrix lets go.
struct CountingOwner {
    // The int's value plays no part; tests read use_count(), which is one for the test's own
    // handle plus one per CountingOwner copy still alive.
    std::shared_ptr<int> live;
};

// Runs f and returns the text of the std::invalid_argument it throws. A normal return gives a
// fixed marker, so comparing with an expected message also fails when nothing is thrown. Other
// exception types pass through to the test framework.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no error>";
}

// Three aligned buffers that an adopted matrix borrows.
struct Arrays {
    // A 2 by 3 matrix: row 0 holds 1 at column 0 and 2 at column 2, row 1 holds 3 at column 1. An
    // adopted matrix points into these vectors, so the Arrays object has to outlive it.
    trelk::aligned_vector<float> values{1.f, 2.f, 3.f};
    trelk::aligned_vector<index_type> cols{0, 2, 1};
    trelk::aligned_vector<index_type> rows{0, 2, 3};
};

TEST(BlockCsr, DefaultMatrixIsEmptyAndOwned) {
    Csr m;
    EXPECT_EQ(m.n_rows, 0u);
    EXPECT_EQ(m.n_cols, 0u);
    EXPECT_EQ(m.nnz(), 0u);
    EXPECT_FALSE(m.is_zero_copy());
    EXPECT_EQ(m.row_ptr.size(), 0u);
    EXPECT_EQ(alignof(Csr), 64u);
    EXPECT_EQ(sizeof(Csr) % 64, 0u);
}

TEST(BlockCsr, FromRawCopiesIntoAlignedStorage) {
    std::vector<float> v{1.f, 2.f, 3.f};
    std::vector<index_type> c{0, 2, 1};
    std::vector<index_type> r{0, 2, 3};
    Csr m = Csr::from_raw(2, 3, v, c, r);
    v[0] = 99.f;  // the caller keeps its spans
    EXPECT_EQ(m.values.data()[0], 1.f);
    EXPECT_FALSE(m.is_zero_copy());
    for (const void* p : {static_cast<const void*>(m.values.data()), static_cast<const void*>(m.col_idx.data()),
                          static_cast<const void*>(m.row_ptr.data())}) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    }
}

TEST(BlockCsr, AdoptBorrowsAndCopiesShareTheOwner) {
    Arrays a;
    auto live = std::make_shared<int>(0);
    std::unique_ptr<Csr> copy;
    {
        Csr m = Csr::adopt(2, 3, a.values, a.cols, a.rows, CountingOwner{live});
        EXPECT_TRUE(m.is_zero_copy());
        EXPECT_EQ(m.values.data(), a.values.data());
        EXPECT_EQ(live.use_count(), 4);  // ours + one per buffer
        copy = std::make_unique<Csr>(m);
        // The owners are compared directly because the count alone cannot tell: three new owner
        // copies made for this matrix would also leave 4 once m is gone.
        EXPECT_EQ(copy->values.owner, m.values.owner);  // handles shared, no data copy
        EXPECT_EQ(copy->values.data(), a.values.data());
    }
    EXPECT_EQ(live.use_count(), 4);  // the copy alone keeps the source alive
    EXPECT_TRUE(copy->is_zero_copy());
    {
        // Destroying the moved-from matrix before counting shows that moved holds the three
        // handles by itself, 1 + 3 = 4. They go away with moved, which leaves only the test's
        // handle.
        Csr moved(std::move(*copy));
        copy.reset();
        EXPECT_EQ(live.use_count(), 4);
        EXPECT_EQ(moved.nnz(), 3u);
    }
    EXPECT_EQ(live.use_count(), 1);
}

TEST(BlockCsr, FailedAdoptReleasesEveryOwnerHandle) {
    Arrays a;
    a.cols[1] = 5;  // out of range
    auto live = std::make_shared<int>(0);
    // The temporary owner and any copies made before the throw must be gone by the time the
    // exception is caught, which brings the count back to 1.
    EXPECT_THROW(Csr::adopt(2, 3, a.values, a.cols, a.rows, CountingOwner{live}), std::invalid_argument);
    EXPECT_EQ(live.use_count(), 1);
}

TEST(BlockCsr, AdoptRefusesBuffersAlignedTo32ButNot64) {
    Arrays a;
    // The vector starts on a 64-byte boundary, so skipping 8 floats of 4 bytes lands 32 bytes past
    // one. Only the values are shifted; cols and rows stay aligned, so one misaligned buffer is
    // enough for a refusal.
    trelk::aligned_vector<float> shifted(16 + 3);
    const std::span<const float> values(shifted.data() + 8, 3);  // 32-byte offset
    EXPECT_EQ(message_of([&] { Csr::adopt(2, 3, values, a.cols, a.rows, 0); }),
              "Block_CSR::adopt requires all three buffers to be 64-byte aligned");
    // The size pre-checks run first.
    EXPECT_EQ(message_of([&] { Csr::adopt(2, 3, values.first(2), a.cols, a.rows, 0); }),
              "Block_CSR::adopt: indices.size()=3 must equal values.size()=2");
}

TEST(BlockCsr, CopiedOwnedMatrixGetsFreshAlignedStorage) {
    std::vector<float> v{1.f};
    std::vector<index_type> c{0};
    std::vector<index_type> r{0, 1};
    const Csr m = Csr::from_raw(1, 1, v, c, r);
    const Csr copy(m);
    // Equal pointers would leave the copy dangling once m is destroyed, because m owns this
    // storage instead of borrowing it.
    EXPECT_NE(copy.values.data(), m.values.data());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy.values.data()) % 64, 0u);
    EXPECT_EQ(copy.values.data()[0], 1.f);
}

// nnz is bounded before any element is read, so spans of the boundary sizes
// can point at a tiny real buffer.
TEST(BlockCsr, NnzLimitIsInt32Max) {
    trelk::aligned_vector<float> dummy_values(16);
    trelk::aligned_vector<index_type> dummy_cols(16);
    trelk::aligned_vector<index_type> rows{1, 0};  // fails right after the size test
    const auto at_limit = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
    auto adopt_with = [&](std::size_t nnz) {
        Csr::adopt(1, 1, std::span<const float>(dummy_values.data(), nnz),
                   std::span<const index_type>(dummy_cols.data(), nnz), rows, 0);
    };
    // With nnz = 2147483647 the size test passes, which shows as the message of the next check;
    // one element more is stopped by the size test itself.
    EXPECT_EQ(message_of([&] { adopt_with(at_limit); }), "row_ptr[0] must be 0");
    EXPECT_EQ(message_of([&] { adopt_with(at_limit + 1); }),
              "nnz exceeds int32 index range; a 64-bit index_type is required for this matrix");
}

// One refused input for from_raw and the complete message expected back. The name becomes part of
// the test's name, so it must be unique in the suite and use only letters, digits and underscores.
struct BadCase {
    const char* name;
    std::size_t n_rows, n_cols;
    std::vector<float> values;
    std::vector<index_type> cols;
    std::vector<index_type> rows;
    std::string message;
};

class BlockCsrValidation : public ::testing::TestWithParam<BadCase> {};

TEST_P(BlockCsrValidation, RefusesWithTheExpectedMessage) {
    const BadCase& c = GetParam();
    EXPECT_EQ(message_of([&] { Csr::from_raw(c.n_rows, c.n_cols, c.values, c.cols, c.rows); }), c.message);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Some cases carry a second defect to fix which check wins: first_offset also has column 9 in a
// matrix of 3 columns, yet the offset is reported. The index in column and value messages counts
// stored entries over the whole matrix: negative_column sits in row 1 as its first entry but is
// index 2. In minus_inf, column 0 appears twice without being a duplicate, since the order is
// tested within each row. In norm_ceiling, two squares of about 1e34 add up to about 2e34; the
// digits fall slightly short because the float nearest 1e17 is a little smaller.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockCsrValidation,
    ::testing::Values(
        BadCase{"size_mismatch",
                1,
                3,
                {1, 2, 3},
                {0, 1},
                {0, 3},
                "Block_CSR::from_raw: indices.size()=2 must equal values.size()=3"},
        BadCase{"indptr_size",
                2,
                3,
                {1},
                {0},
                {0, 1},
                "Block_CSR::from_raw: indptr.size()=2 must equal n_rows+1 (n_rows=2)"},
        BadCase{
            "empty_indptr", 0, 3, {}, {}, {}, "Block_CSR::from_raw: indptr.size()=0 must equal n_rows+1 (n_rows=0)"},
        BadCase{"zero_rows_with_values", 0, 3, {1}, {0}, {0}, "row_ptr[n_rows] must equal nnz"},
        BadCase{"first_offset", 2, 3, {1, 2}, {0, 9}, {1, 1, 2}, "row_ptr[0] must be 0"},
        BadCase{
            "decreasing_before_columns", 3, 3, {1, 2, 3}, {9, 9, 9}, {0, 2, 1, 3}, "row_ptr must be non-decreasing"},
        BadCase{"last_offset", 1, 3, {1, 2}, {0, 1}, {0, 1}, "row_ptr[n_rows] must equal nnz"},
        BadCase{"negative_column",
                2,
                3,
                {1, 2, 3},
                {0, 1, -1},
                {0, 2, 3},
                "column index out of range [0, n_cols): index 2"},
        BadCase{"column_equal_n_cols",
                2,
                3,
                {1, 2, 3},
                {0, 3, 1},
                {0, 2, 3},
                "column index out of range [0, n_cols): index 1"},
        BadCase{"value_with_no_columns", 1, 0, {1}, {0}, {0, 1}, "column index out of range [0, n_cols): index 0"},
        BadCase{"duplicate",
                2,
                5,
                {1, 1, 1},
                {0, 3, 3},
                {0, 1, 3},
                "column indices must be strictly increasing within each row; row 1 has 3 after 3 (duplicate "
                "column). For a SciPy matrix call .sum_duplicates() then .sort_indices()."},
        BadCase{"unsorted",
                1,
                6,
                {1, 1},
                {5, 2},
                {0, 2},
                "column indices must be strictly increasing within each row; row 0 has 2 after 5 (unsorted). For "
                "a SciPy matrix call .sum_duplicates() then .sort_indices()."},
        BadCase{"nan", 1, 3, {1, kNan}, {0, 1}, {0, 2}, "values must be finite; found NaN or Inf at nonzero index 1"},
        BadCase{"inf", 1, 3, {kInf}, {0}, {0, 1}, "values must be finite; found NaN or Inf at nonzero index 0"},
        BadCase{"minus_inf",
                2,
                3,
                {1, -kInf},
                {0, 0},
                {0, 1, 2},
                "values must be finite; found NaN or Inf at nonzero index 1"},
        BadCase{"norm_ceiling",
                1,
                3,
                {1e17f, 1e17f},
                {0, 1},
                {0, 2},
                "row 0 has squared norm 19999999372269982525562262778806272.000000, above the 1e34 ceiling, "
                "beyond which the SIMD dot kernels' float accumulator saturates and the similarity of two "
                "identical rows falls back to an exact but slow double recomputation. Rescale the matrix (these "
                "magnitudes do not occur in expression data)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlockCsr, AcceptsTheBoundaryCases) {
    // Zero rows still need the one offset 0, and zero columns are accepted as long as no row
    // stores a value.
    EXPECT_NO_THROW(Csr::from_raw(0, 3, {}, {}, std::vector<index_type>{0}));
    EXPECT_NO_THROW(Csr::from_raw(2, 0, {}, {}, std::vector<index_type>{0, 0, 0}));
    // The largest finite float is a finite value; its row then fails the norm ceiling instead.
    const float largest = std::numeric_limits<float>::max();
    // The square of about 3.4e38 is about 1.2e77, which is finite in double, so the refusal comes
    // from the ceiling and not from an overflow.
    const auto ingest = [&] {
        Csr::from_raw(1, 1, std::vector<float>{largest}, std::vector<index_type>{0}, std::vector<index_type>{0, 1});
    };
    // rfind with start position 0 can match only at the front, so this compares the prefix and
    // leaves the long decimal number open.
    EXPECT_EQ(message_of(ingest).rfind("row 0 has squared norm ", 0), 0u);
    // Three float squares that add up, in double and in stored order, to
    // exactly 1e34: the ceiling itself passes.
    const std::vector<float> at_ceiling{std::bit_cast<float>(1538368188u), std::bit_cast<float>(1434511119u),
                                        std::bit_cast<float>(1337263347u)};
    double sum = 0.0;
    // The cast widens v before the multiplication; a float product would already be rounded and
    // the sum would miss 1e34.
    for (float v : at_ceiling) sum += static_cast<double>(v) * v;
    // This premise is asserted first: with any other sum, acceptance below would say nothing about
    // the boundary itself.
    ASSERT_EQ(sum, 1e34);
    EXPECT_NO_THROW(Csr::from_raw(1, 3, at_ceiling, std::vector<index_type>{0, 1, 2}, std::vector<index_type>{0, 3}));
}

}  // namespace
