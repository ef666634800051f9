#pragma once

#include <pybind11/pybind11.h>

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
    CallRunner();
    ~CallRunner();
    CallRunner(const CallRunner&) = delete;
    CallRunner& operator=(const CallRunner&) = delete;

    // Queues `task` for the runner and returns at once; `task` must not
    // throw. Tasks run one after another.
    void post(std::function<void()> task);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// Counts the calling thread as one that may still take the interpreter lock
// until the end of its scope; see wait_for_call.
class PythonPresence {
public:
    PythonPresence() = default;
    ~PythonPresence();
    PythonPresence(const PythonPresence&) = delete;
    PythonPresence& operator=(const PythonPresence&) = delete;

private:
    friend void wait_for_call(const std::function<void()>&, CallControl&, const ProgressReport&, PythonPresence&);
    bool counted_ = false;
};

// Runs `task` (which must not throw) with `control` installed, on the calling
// thread's CallRunner (on a runner of its own when that one is busy with the
// call whose progress callback makes this one), and waits for it without the
// interpreter lock; see run_interruptible. Called and returns with the lock
// held; throws the Python exception a signal handler or the progress callback
// raised, after the task stopped. `presence` must outlive everything that
// still runs Python code for this call (the ProgressReport).
//
// Interpreter exit: CPython ends a thread that takes the interpreter lock once
// finalisation has begun by unwinding its stack, which C++ frames cannot
// survive. So an exit function registered with `atexit` (run before
// finalisation, on the thread that finalises) cancels every call still
// running, waits briefly for their work to stop, and from then on the threads
// waiting for such calls never take the lock again: they stay parked until
// the process ends, with the exit status of the main thread.
void wait_for_call(const std::function<void()>& task, CallControl& control, const ProgressReport& report,
                   PythonPresence& presence);

// Runs `work` (native code that must not touch Python objects) so that the
// caller can interrupt it and watch it. Call with the interpreter lock held,
// after every argument has been converted; returns work's result.
//
// The work runs on a CallRunner with a fresh CallControl and the calling
// thread's OpenMP thread count (omp_get_max_threads(), which
// omp_set_num_threads and threadpool_limits set per thread), while the
// calling thread waits WITHOUT the interpreter lock. About every 50 ms the
// waiting thread takes the lock briefly, runs the interpreter's signal
// handlers (PyErr_CheckSignals; they only run on the main thread) and, at
// most every 0.1 s, the progress callback. When either raises, it cancels the
// work, waits for it to stop at its next safe point, and re-raises the Python
// exception (KeyboardInterrupt for Ctrl-C) instead of the work's result or
// error.
//
// Every OpenMP region of the module starts on a runner, never on a Python
// thread, which is what makes the calls safe in a child made by fork().
template <class Work>
auto run_interruptible(Work&& work, const py::object& progress, const char* description)
    -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

    PythonPresence presence;  // declared first: outlives the report's last callback
    ProgressReport report(progress, description);
    CallControl control;
    std::optional<Stored> result;
    std::exception_ptr failure;

    wait_for_call(
        [&] {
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
        },
        control, report, presence);

    if (failure) std::rethrow_exception(failure);
    // The last report shows the finished count.
    if (report.enabled()) report.report(control);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace trelk::python
