// Cancelling and watching a long call: the control record installed on the
// thread that runs the call reaches every ParallelError made there, stops the
// remaining iterations between chunks, and counts progress; the sequential
// steps (file passes, saving) stop only where that leaves things consistent.

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exact/brute_force_knn.h"
#include "hnsw/hnsw_index.h"
#include "persist/atomic_save.h"
#include "persist/crc32.h"
#include "runtime/parallel_error.h"
#include "runtime/phase_progress.h"
#include "runtime/thread_count.h"
#include "test_persist_helpers.h"

namespace trelk {
namespace {

// Runs the call and turns its outcome into text, so one string comparison checks both the
// exception's type and its message. Another exception gets a prefix and a normal return gives a
// marker, so neither can pass for the expected cancellation.
std::string cancelled_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const CallCancelled& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "<no exception>";
}

// Covers one thread and four, since a cancel must stop a serial loop as well as a shared one. The
// record is installed before the ParallelError is made on the same thread, and the workers reach
// it through that object.
TEST(CallControl, CancelIsSeenBetweenIterationsAndRethrownAsCancellation) {
    constexpr int kIterations = 4000;
    constexpr int kCancelAt = 100;
    for (int threads : {1, 4}) {
        SCOPED_TRACE("threads=" + std::to_string(threads));
        CallControl control;
        CallControlScope scope(control);
        ParallelError error;
        std::atomic<int> ran{0};
#pragma omp parallel for num_threads(threads) schedule(monotonic : dynamic, 1)
        // The monotonic dynamic schedule with chunks of one hands out iterations in increasing
        // order, which the bound on the count below relies on.
        for (int i = 0; i < kIterations; ++i) {
            error.run([&] {
                // The cancelling iteration still finishes its body and counts itself, so
                // iterations 0 to 100 alone account for 101 runs.
                if (i == kCancelAt) control.cancel();
                ran.fetch_add(1);
            });
        }
        // A cancel makes is_set() true without marking a failure, which is how the rethrow can
        // tell the two apart.
        EXPECT_TRUE(error.is_set());
        EXPECT_FALSE(error.failed.load());
        // Iterations handed out in order: only those already started when the
        // flag went up may still have run.
        EXPECT_LE(ran.load(), kCancelAt + 1 + threads);
        EXPECT_EQ(cancelled_message([&] { error.rethrow_if_failed("HNSW query"); }), "HNSW query: cancelled");
    }
}

TEST(CallControl, FirstFailureIsKeptOverALaterCancel) {
    CallControl control;
    CallControlScope scope(control);
    ParallelError error;
    // run() holds the exception instead of letting it escape. The rethrow later wraps its text as
    // a runtime_error, so the original out_of_range type is not kept.
    error.run([] { throw std::out_of_range("row 3 is out of range"); });
    control.cancel();
    // The order of events matters here: the failure is recorded before the cancel, so the rethrow
    // must report the failure even though the record is cancelled by then.
    try {
        error.rethrow_if_failed("brute-force k-NN (round)");
        FAIL() << "no exception";
    } catch (const CallCancelled&) {
        FAIL() << "the failure was hidden by the cancel";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "brute-force k-NN (round) failed: row 3 is out of range");
    }
}

TEST(CallControl, ProgressCountsEveryIterationAndTheOutermostPlanWins) {
    CallControl control;
    CallControlScope scope(control);
    plan_progress(500);
    plan_progress(7);  // an inner step's plan does not replace the call's
    ParallelError error;
#pragma omp parallel for num_threads(4)
    // Each iteration advances by one from whichever worker runs it. The totals are read after the
    // loop's closing barrier, so 500 is an exact count and not a snapshot.
    for (int i = 0; i < 500; ++i) error.run([&] { error.advance(1); });
    EXPECT_NO_THROW(error.rethrow_if_failed("HNSW query"));
    EXPECT_EQ(control.done.load(), 500u);
    EXPECT_EQ(control.total.load(), 500u);
}

TEST(CallControl, APhaseCountsNoMoreThanItsPlanAndAllOfItWhenItCloses) {
    CallControl control;
    CallControlScope scope(control);
    plan_progress(100);
    {
        // Traced through: spending 25 brings done to 25 and leaves 35; counted(5) lowers what is
        // left to 30 without touching done; the direct advance makes done 30; spending 50 is cut
        // to 30, giving 60.
        PhaseProgress phase(60);
        phase.spend(25);
        phase.counted(5);  // counted by a parallel region: not counted again
        control.advance(5);
        phase.spend(50);  // past the plan: only what is left counts
        EXPECT_EQ(control.done.load(), 60u);
        EXPECT_EQ(phase.left(), 0u);
    }
    {
        // Only 10 of the 40 are spent, so closing the phase adds the other 30 and takes done from
        // 60 to 100. The inner braces matter, because the destructor does this.
        PhaseProgress phase(40);
        phase.spend(10);
    }  // work the phase turned out not to need counts as done
    EXPECT_EQ(control.done.load(), 100u);
    EXPECT_EQ(control.total.load(), 100u);
}

// The record is cancelled before it is installed, so whatever consults it inside the scope sees
// the cancel at once.
TEST(CallControl, OnlyTheThreadThatInstalledTheRecordSeesIt) {
    CallControl control;
    control.cancel();
    {
        CallControlScope scope(control);
        EXPECT_EQ(current_call_control(), &control);
        EXPECT_THROW(throw_if_cancelled("save_index"), CallCancelled);
        std::thread other([] {
            EXPECT_EQ(current_call_control(), nullptr);
            ParallelError error;  // made on a thread without a record: never cancelled
            EXPECT_FALSE(error.is_set());
            EXPECT_NO_THROW(throw_if_cancelled("save_index"));
        });
        other.join();
        // The Uncancellable tag makes the object ignore the record, although this thread has a
        // cancelled one installed.
        ParallelError opted_out(ParallelError::Uncancellable{});
        EXPECT_FALSE(opted_out.is_set());
    }
    // Leaving the scope uninstalls the record, so later calls on this thread are unaffected by the
    // old cancel.
    EXPECT_EQ(current_call_control(), nullptr);
    EXPECT_NO_THROW(throw_if_cancelled("save_index"));
}

TEST(CallControl, ThreadCountsAreClampedToTheDocumentedMaximum) {
    EXPECT_EQ(resolve_thread_count(2147483647), kMaxThreads);
    // A first argument of zero or below defers to the second, and the clamp applies to that one
    // too. When both are zero, the OpenMP maximum is used, held between 1 and kMaxThreads.
    EXPECT_EQ(resolve_thread_count(0, 2147483647), kMaxThreads);
    EXPECT_EQ(resolve_thread_count(3, 5), 3);
    EXPECT_EQ(resolve_thread_count(-1, 5), 5);
    EXPECT_EQ(resolve_thread_count(0, 0), std::clamp(omp_get_max_threads(), 1, kMaxThreads));
}

// Returns n rows of dim values, one row after another. The fixed seed repeats the same data on
// each run with a given standard library.
std::vector<float> random_rows(std::size_t n, std::size_t dim) {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<float> x(n * dim);
    for (float& v : x) v = normal(rng);
    return x;
}

TEST(CallControl, CancelledExactSearchStopsWithACancellation) {
    std::vector<float> values;
    std::vector<int32_t> cols, ptr{0};
    // Row r stores columns r % 3, r % 3 + 3 and so on below 30, which gives ten entries per row
    // and no empty row. Values lie between 1 and 11.
    for (int r = 0; r < 400; ++r) {
        for (int c = r % 3; c < 30; c += 3) {
            cols.push_back(c);
            values.push_back(1.0f + static_cast<float>((r * 7 + c) % 11));
        }
        ptr.push_back(static_cast<int32_t>(cols.size()));
    }
    const Block_CSR<float> m = Block_CSR<float>::from_raw(400, 30, values, cols, ptr);
    CallControl control;
    CallControlScope scope(control);
    control.cancel();
    EXPECT_EQ(cancelled_message([&] { brute_force_knn(m, 5); }), "brute-force k-NN (diagonal): cancelled");
    // The plan is one unit per unordered pair of distinct rows, 79800 for 400 rows. It is set
    // before the cancel is noticed, while done stays at zero.
    EXPECT_EQ(control.total.load(), 400u * 399u / 2u);
    EXPECT_EQ(control.done.load(), 0u);
}

TEST(CallControl, CancelledInsertionLeavesAnIndexThatCanBeExtended) {
    const std::size_t dim = 6;
    const std::vector<float> x = random_rows(600, dim);
    HnswIndex index(dim, 600, HnswParams{});
    index.add_dense(x.data(), 100, 2);
    {
        CallControl control;
        CallControlScope scope(control);
        control.cancel();
        EXPECT_EQ(cancelled_message([&] { index.add_dense(x.data() + 100 * dim, 300, 2); }),
                  "HNSW index construction: cancelled");
    }
    // Nothing of the cancelled batch got in, so labels still continue at 100.
    EXPECT_EQ(index.size(), 100u);
    // The scope has closed, so the cancelled record no longer applies and the same rows can be
    // offered again.
    index.add_dense(x.data() + 100 * dim, 500, 2);
    EXPECT_EQ(index.size(), 600u);
    // Row 450 is at position 350 of the second batch, so it gets label 450 only if that batch
    // started at label 100.
    const KnnGraph g = index.query_dense(x.data() + 450 * dim, 1, 1, 1, HnswIndex::kNoSelf);
    EXPECT_EQ(g.neighbours[0], 450);
}

TEST(CallControl, InsertionCancelledMidwayKeepsAPrefixOfTheBatch) {
    const std::size_t dim = 6;
    const std::size_t n = 6000;
    const std::vector<float> x = random_rows(n, dim);
    HnswIndex index(dim, n, HnswParams{});
    CallControl control;
    // The watcher needs no scope, because it polls and cancels through a reference to the record.
    // It must be joined before the record goes away.
    std::thread watcher([&] {
        while (control.done.load() < 700) std::this_thread::yield();
        control.cancel();
    });
    {
        CallControlScope scope(control);
        EXPECT_EQ(cancelled_message([&] { index.add_dense(x.data(), n, 4); }), "HNSW index construction: cancelled");
    }
    watcher.join();
    const std::size_t held = index.size();
    // Progress counts rows that are in the index, so at least 700 are held; fewer than n shows
    // that the cancel landed midway.
    ASSERT_GE(held, 700u);
    ASSERT_LT(held, n);
    // Rows 0..held-1 are in, each under its own row number.
    std::size_t found = 0;
    const KnnGraph g = index.query_dense(x.data(), held, 1, 2, HnswIndex::kNoSelf);
    for (std::size_t i = 0; i < held; ++i) found += g.neighbours[i] == static_cast<int32_t>(i);
    // HNSW search is approximate, so about one row in a hundred may miss itself: with 1000 held,
    // 990 must be found.
    EXPECT_GE(found, held - held / 100);
    index.add_dense(x.data() + held * dim, n - held, 2);
    EXPECT_EQ(index.size(), n);
}

TEST(CallControl, CancelledChecksumPassStops) {
    persist_test::ScratchDir dir;
    const std::string path = dir.file("blob");
    persist_test::write_file(path, persist_test::Bytes(3 << 20, 7));
    CallControl control;
    CallControlScope scope(control);
    // Progress is counted in bytes here: an undisturbed pass plans the file's size and reaches it.
    // The second pass then uses the same record, now cancelled.
    EXPECT_EQ(file_crc32(path).bytes, 3u << 20);
    EXPECT_EQ(control.total.load(), 3u << 20);
    EXPECT_EQ(control.done.load(), 3u << 20);
    control.cancel();
    EXPECT_EQ(cancelled_message([&] { file_crc32(path); }), "checksumming: cancelled");
}

TEST(CallControl, CancelledSaveKeepsTheOldPairAndLeavesNoTemporaries) {
    persist_test::ScratchDir dir;
    const std::string path = dir.file("index.bin");
    persist_test::SmallGraph old_graph = persist_test::build_graph(40, 8, 4, 50, 3);
    persist_test::SmallGraph new_graph = persist_test::build_graph(70, 8, 4, 80, 4);
    // The first save runs with no record installed, and its bytes are the baseline for both files
    // of the pair.
    save_index_pair(*old_graph.graph, path, persist_test::meta_for(old_graph), {});
    const persist_test::Bytes payload = persist_test::read_file(path);
    const persist_test::Bytes sidecar = persist_test::read_file(sidecar_path(path));
    {
        CallControl control;
        CallControlScope scope(control);
        control.cancel();
        EXPECT_EQ(
            cancelled_message([&] { save_index_pair(*new_graph.graph, path, persist_test::meta_for(new_graph), {}); }),
            "save_index: cancelled");
    }
    EXPECT_EQ(persist_test::read_file(path), payload);
    EXPECT_EQ(persist_test::read_file(sidecar_path(path)), sidecar);
    // The exact listing also catches a leftover file under a name the test does not know.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"index.bin", "index.bin.meta"}));
}

}  // namespace
}  // namespace trelk
