#include "python/interruptible_call.h"

#include <pybind11/pybind11.h>

#include <unistd.h>

namespace trelk::python {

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
