// A failure inside an OpenMP region must never cross the region: the first
// one is recorded, the rest of the loop is skipped, and the calling thread
// rethrows afterwards.

#include <gtest/gtest.h>

#include <ostream>
#include <omp.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "runtime/parallel_error.h"

namespace {

using trelk::ParallelError;

std::string rethrown_message(const ParallelError& error, const char* what) {
    try {
        error.rethrow_if_failed(what);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

struct NotAStdException {};

struct FailureCase {
    const char* name;
    void (*thrower)();
    const char* expected;
};

// Shown in test listings instead of the raw bytes of the case.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ParallelErrorInRegion : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ParallelErrorInRegion, SurfacesAfterTheRegionAndSkipsLaterIterations) {
    constexpr int kIterations = 2000;
    constexpr int kFailing = 10;
    for (int threads : {1, 4}) {
        SCOPED_TRACE("threads=" + std::to_string(threads));
        ParallelError error;
        std::atomic<int> completed{0};
        // Hand-out in order, and iterations after the failing one wait for
        // it, so exactly the iterations already started when it failed may
        // still finish.
#pragma omp parallel for num_threads(threads) schedule(monotonic : dynamic, 1)
        for (int i = 0; i < kIterations; ++i) {
            error.run([&] {
                if (i == kFailing) GetParam().thrower();
                while (i > kFailing && !error.is_set()) {
                }
                completed.fetch_add(1);
            });
        }
        EXPECT_EQ(rethrown_message(error, "brute-force k-NN (round)"), GetParam().expected);
        if (threads == 1) {
            EXPECT_EQ(completed.load(), kFailing);
        } else {
            EXPECT_LE(completed.load(), kFailing + threads - 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ParallelErrorInRegion,
    ::testing::Values(FailureCase{"std_exception", [] { throw std::out_of_range("row 7 is out of range"); },
                                  "brute-force k-NN (round) failed: row 7 is out of range"},
                      FailureCase{"empty_message", [] { throw std::runtime_error(""); },
                                  "brute-force k-NN (round) failed: unknown error"},
                      FailureCase{"not_std_exception", [] { throw NotAStdException{}; },
                                  "brute-force k-NN (round) failed: unknown error"},
                      FailureCase{"integer", [] { throw 42; }, "brute-force k-NN (round) failed: unknown error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelError, NoFailureNoThrow) {
    ParallelError error;
#pragma omp parallel for num_threads(4)
    for (int i = 0; i < 100; ++i) error.run([] {});
    EXPECT_NO_THROW(error.rethrow_if_failed("HNSW query"));
}

TEST(ParallelError, OnlyTheFirstFailureKeepsItsMessage) {
    ParallelError error;
    error.record("first");
    error.record("second");
    EXPECT_EQ(rethrown_message(error, "HNSW query"), "HNSW query failed: first");
}

TEST(ParallelError, ConcurrentFailuresRecordExactlyOneMessage) {
    ParallelError error;
#pragma omp parallel num_threads(8)
    {
        const std::string mine = "thread " + std::to_string(omp_get_thread_num());
        error.record(mine.c_str());
    }
    const std::string message = rethrown_message(error, "HNSW index construction");
    EXPECT_EQ(message.rfind("HNSW index construction failed: thread ", 0), 0u) << message;
}

}  // namespace
