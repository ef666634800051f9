#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/parallel_error.h"

namespace trelk::python {

namespace py = pybind11;

// The `progress` argument of a long call: None or False (off), True (the
// package's progress bar, python/trelk_matrix/_progress.py) or a callable
// taking (done, total). Built and used with the interpreter lock held.
class ProgressReport {
public:
    ProgressReport(const py::object& progress, const char* description);
    ProgressReport(const ProgressReport&) = delete;
    ProgressReport& operator=(const ProgressReport&) = delete;
    ~ProgressReport();

    bool enabled() const noexcept { return static_cast<bool>(callback_); }
    // Calls the callback; a Python exception it raises propagates.
    void report(const CallControl& control) const;

private:
    py::object callback_;
    bool owns_bar_ = false;  // a bar made here is closed here
};

// The thread that runs the native work of the long calls made from one
// calling thread. It lives as long as that thread (so the OpenMP thread pool
// it builds is reused from call to call) and is replaced in a child made by
// fork(), where it no longer exists: the child's replacement starts with no
// OpenMP pool, builds its own, and so runs multi-threaded calls normally.
// (The OpenMP runtime ties its pool to the thread that starts a region, and a
// pool made before fork() is gone in the child: a region started there from
// the parent's thread would wait forever for its workers.)
class CallRunner {
public:
    // The runner of the calling thread, made on first use.
    static CallRunner& for_this_thread();
    ~CallRunner();
    CallRunner(const CallRunner&) = delete;
    CallRunner& operator=(const CallRunner&) = delete;

    // Queues `task` for the runner and returns at once; `task` must not
    // throw. Tasks run one after another (a progress callback that makes a
    // long call of its own queues behind the call it watches).
    void post(std::function<void()> task);

private:
    CallRunner();
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs `work` (native code that must not touch Python objects) so that the
// caller can interrupt it and watch it. Call with the interpreter lock held,
// after every argument has been converted; returns work's result.
//
// The work runs on the calling thread's CallRunner with a fresh CallControl,
// while the calling thread waits WITHOUT the interpreter lock. About every
// 50 ms the waiting thread takes the lock briefly, runs the interpreter's
// signal handlers (PyErr_CheckSignals; they only run on the main thread) and,
// at most every 0.1 s, the progress callback. When either raises, it cancels
// the work, waits for it to stop at its next safe point, and re-raises the
// Python exception (KeyboardInterrupt for Ctrl-C) instead of the work's
// result or error.
//
// Every OpenMP region of the module starts on a runner, never on a Python
// thread, which is what makes the calls safe in a child made by fork().
template <class Work>
auto run_interruptible(Work&& work, const py::object& progress, const char* description)
    -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

    ProgressReport report(progress, description);
    CallControl control;
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::optional<Stored> result;
    std::exception_ptr failure;
    std::optional<py::error_already_set> raised;  // from a signal handler or the callback

    {
        py::gil_scoped_release release;
        CallRunner::for_this_thread().post([&] {
            CallControlScope scope(control);
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    result.emplace(true);
                } else {
                    result.emplace(work());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            // Notified under the lock: once the waiter sees `finished` it
            // may return and destroy everything this task refers to.
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            finished_cv.notify_one();
        });

        constexpr auto kPoll = std::chrono::milliseconds(50);
        constexpr auto kReportEvery = std::chrono::milliseconds(100);
        auto last_report = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished_cv.wait_for(lock, kPoll, [&] { return finished; })) {
            if (raised) continue;  // already cancelled: just wait for the stop
            lock.unlock();
            {
                py::gil_scoped_acquire gil;
                try {
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                    const auto now = std::chrono::steady_clock::now();
                    if (report.enabled() && now - last_report >= kReportEvery) {
                        last_report = now;
                        report.report(control);
                    }
                } catch (py::error_already_set& e) {
                    raised.emplace(std::move(e));
                    control.cancel();
                }
            }
            lock.lock();
        }
    }

    if (raised) throw std::move(*raised);
    if (failure) std::rethrow_exception(failure);
    // The last report shows the finished count.
    if (report.enabled()) report.report(control);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace trelk::python
