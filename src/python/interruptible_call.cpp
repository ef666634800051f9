#include "python/interruptible_call.h"

#include <pybind11/pybind11.h>

#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace trelk::python {

namespace {

// What the exit function shares with the threads that wait for long calls.
// Never destroyed: parked threads still refer to it while the process ends.
struct ExitState {
    std::mutex mutex;
    std::condition_variable changed;
    bool exiting = false;           // the exit function ran: only the main thread takes the lock
    unsigned long main_thread = 0;  // the interpreter's main thread, which finalises it
    int in_python = 0;              // waiting threads that may take, or hold, the interpreter lock
    int running = 0;                // tasks posted and not yet finished
    bool hook_registered = false;   // written with the interpreter lock held
};

ExitState& exit_state() {
    static ExitState* const state = new ExitState();
    return *state;
}

constexpr auto kExitGrace = std::chrono::seconds(2);

// Run by `atexit`, with the interpreter lock, before finalisation starts.
void on_interpreter_exit() {
    ExitState& s = exit_state();
    py::gil_scoped_release release;  // lets waiting threads finish what they do with the lock
    std::unique_lock<std::mutex> lock(s.mutex);
    s.exiting = true;
    s.changed.notify_all();
    // Bounded: a callback may be blocked on something that never comes; its
    // thread then stays parked like the others.
    s.changed.wait_for(lock, kExitGrace, [&] { return s.in_python == 0 && s.running == 0; });
}

void register_exit_hook_once() {
    ExitState& s = exit_state();
    if (s.hook_registered) return;
    s.main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::module_::import("atexit").attr("register")(py::cpp_function(&on_interpreter_exit));
    s.hook_registered = true;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Parks a thread that must never take the interpreter lock again.
[[noreturn]] void park_forever() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) never.wait(lock);
}

thread_local int t_waiting = 0;  // calls this thread is waiting for (a progress callback may nest one)

}  // namespace

PythonPresence::~PythonPresence() {
    if (!counted_) return;
    ExitState& s = exit_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.in_python;
    s.changed.notify_all();
}

void wait_for_call(const std::function<void()>& task, CallControl& control, const ProgressReport& report,
                   PythonPresence& presence) {
    register_exit_hook_once();
    ExitState& s = exit_state();
    // Read on the calling thread, where threadpool_limits and
    // omp_set_num_threads act, and applied on the runner, where the regions start.
    const int omp_threads = omp_get_max_threads();

    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::optional<py::error_already_set> raised;  // from a signal handler or the callback
    std::exception_ptr broke;                     // anything else the callback's handling threw

    // A progress callback that makes a long call of its own would queue it
    // behind the call it watches, and Ctrl-C could not reach either: such a
    // call gets a runner of its own, for the length of the call.
    std::unique_ptr<CallRunner> spare;
    if (t_waiting > 0) spare = std::make_unique<CallRunner>();
    CallRunner& runner = spare ? *spare : CallRunner::for_this_thread();

    // Takes the interpreter lock back, unless the interpreter is exiting and
    // this is not the main thread, which finalises it (and may still make calls).
    PyThreadState* saved = nullptr;
    const auto enter_python = [&]() -> bool {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if ((s.exiting || interpreter_finalizing()) && PyThread_get_thread_ident() != s.main_thread) return false;
            ++s.in_python;
        }
        PyEval_RestoreThread(saved);
        return true;
    };
    const auto leave_python = [&] {
        saved = PyEval_SaveThread();
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.in_python;
        s.changed.notify_all();
    };

    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.running;
        ++s.in_python;  // left just below, with the lock
    }
    ++t_waiting;
    leave_python();
    runner.post([&, omp_threads] {
        omp_set_num_threads(omp_threads);
        {
            CallControlScope scope(control);
            task();
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            --s.running;
            s.changed.notify_all();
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
        if (raised || broke) continue;  // already cancelled: just wait for the stop
        lock.unlock();
        if (!enter_python()) {
            control.cancel();
            park_forever();
        }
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
        } catch (...) {
            broke = std::current_exception();
            control.cancel();
        }
        leave_python();
        lock.lock();
    }
    lock.unlock();

    if (!enter_python()) park_forever();
    // Counted until the caller's last Python call for this call is done.
    presence.counted_ = true;
    --t_waiting;
    spare.reset();  // its task has finished: the join is immediate
    if (raised) throw std::move(*raised);
    if (broke) std::rethrow_exception(broke);
}

CallRunner::CallRunner() : thread_([this] { loop(); }) {}

CallRunner::~CallRunner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

CallRunner& CallRunner::for_this_thread() {
    struct Slot {
        CallRunner* runner = nullptr;
        pid_t pid = 0;
        ~Slot() {
            if (pid == ::getpid()) delete runner;
        }
    };
    thread_local Slot slot;
    if (slot.runner == nullptr || slot.pid != ::getpid()) {
        // In a child made by fork() the old runner's thread does not exist:
        // its record is abandoned, not destroyed (joining would wait forever).
        slot.runner = new CallRunner();
        slot.pid = ::getpid();
    }
    return *slot.runner;
}

void CallRunner::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void CallRunner::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        return;
    }
}

ProgressReport::ProgressReport(const py::object& progress, const char* description) {
    if (progress.is_none() || progress.is(py::bool_(false))) return;
    if (progress.is(py::bool_(true))) {
        callback_ = py::module_::import("trelk_matrix._progress").attr("ProgressBar")(description);
        owns_bar_ = true;
        return;
    }
    if (!PyCallable_Check(progress.ptr())) {
        throw py::type_error(std::string(description) +
                             ": progress must be None, True or a callable taking (done, total)");
    }
    callback_ = progress;
}

ProgressReport::~ProgressReport() {
    if (!owns_bar_) return;
    try {
        callback_.attr("close")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("closing the progress bar of a trelk_matrix call");
    }
}

void ProgressReport::report(const CallControl& control) const {
    const auto done = control.done.load(std::memory_order_relaxed);
    const auto total = control.total.load(std::memory_order_relaxed);
    callback_(done, total);
}

}  // namespace trelk::python
