#include "tensor/core/Scheduler.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <future>
#include <stdexcept>
#include <string>

namespace tensor::detail {

namespace {
// The worker whose thread this is, if any.
thread_local const void* currentWorker = nullptr;
// How long exit waits for a running task before it goes on regardless.
constexpr auto exitWaitBound = std::chrono::seconds(10);
}  // namespace

Scheduler& Scheduler::instance() {
    // Never destroyed: its workers may still hold arrays while the process exits. An asynchronous
    // evaluation may still be running then: the exit handler lets it end and starts nothing more,
    // before the shared libraries' own destructors (OpenBLAS frees its buffers in them) run.
    static Scheduler* scheduler = [] {
        auto* made = new Scheduler();
        std::atexit([] { instance().quiesce(); });
        return made;
    }();
    return *scheduler;
}

void Scheduler::quiesce() {
    std::vector<Worker*> workers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& worker : workers_) workers.push_back(worker.get());
    }
    for (Worker* worker : workers) worker->quiesce();
}

void Scheduler::Worker::quiesce() {
    // A forked child holds the worker's state but not its thread.
    if (static_cast<int>(::getpid()) != process_) return;
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // A task calling exit on this worker's own thread cannot be waited for.
    if (currentWorker == this) return;
    idle_.wait_for(lock, exitWaitBound, [this] { return !busy_; });
}

Scheduler::Worker::Worker(int index) : process_(static_cast<int>(::getpid())), thread_([this] { run(); }) {
    const std::string name = "tensor.stream." + std::to_string(index);
    pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
    thread_.detach();
}

void Scheduler::Worker::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            tasks_.push_back(std::move(task));
            task = nullptr;
        }
    }
    // Once the process is exiting the worker runs nothing more: work submitted then (a destructor
    // that synchronizes, say) runs on the caller's thread rather than waiting for ever.
    if (task) {
        task();
        return;
    }
    wake_.notify_one();
}

bool Scheduler::Worker::claim() {
    std::lock_guard lock(mutex_);
    if (busy_ || !tasks_.empty()) return false;
    busy_ = true;
    return true;
}

void Scheduler::Worker::unclaim() {
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
        queued = !tasks_.empty();
    }
    idle_.notify_all();
    if (queued) wake_.notify_one();
}

void Scheduler::Worker::run() {
    currentWorker = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || (!tasks_.empty() && !busy_); });
        if (stopping_) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_ = true;
        lock.unlock();
        task();
        task = nullptr;  // drop what the task captured before sleeping
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

Stream Scheduler::defaultStream(Device d) {
    if (d.type != Device::cpu) {
        throw std::invalid_argument("[default_stream] Only the cpu device is available.");
    }
    std::lock_guard lock(mutex_);
    if (defaultCpuStream_ < 0) {
        defaultCpuStream_ = static_cast<int>(workers_.size());
        workers_.push_back(std::make_unique<Worker>(defaultCpuStream_));
    }
    return Stream(defaultCpuStream_, d);
}

Stream Scheduler::newStream(Device d) {
    if (d.type != Device::cpu) {
        throw std::invalid_argument("[new_stream] Only the cpu device is available.");
    }
    defaultStream(d);  // the default stream keeps index 0
    std::lock_guard lock(mutex_);
    const int index = static_cast<int>(workers_.size());
    workers_.push_back(std::make_unique<Worker>(index));
    return Stream(index, d);
}

bool Scheduler::hasStream(Stream s) {
    if (s.device.type != Device::cpu) return false;
    if (s.index == 0) defaultStream(s.device);
    std::lock_guard lock(mutex_);
    return s.index >= 0 && s.index < static_cast<int>(workers_.size());
}

Scheduler::Worker& Scheduler::worker(Stream s) {
    std::lock_guard lock(mutex_);
    if (s.index < 0 || s.index >= static_cast<int>(workers_.size()) || s.device.type != Device::cpu) {
        throw std::invalid_argument("[scheduler] Unknown stream " + std::to_string(s.index) + ".");
    }
    return *workers_[static_cast<size_t>(s.index)];
}

void Scheduler::submit(Stream s, std::function<void()> task) { worker(s).submit(std::move(task)); }

bool Scheduler::claim(Stream s) { return worker(s).claim(); }

void Scheduler::unclaim(Stream s) { worker(s).unclaim(); }

void Scheduler::synchronize(Stream s) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    submit(s, [&done] { done.set_value(); });
    finished.wait();
}

}  // namespace tensor::detail
