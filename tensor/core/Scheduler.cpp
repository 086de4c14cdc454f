#include "tensor/core/Scheduler.hpp"

#include <pthread.h>

#include <future>
#include <stdexcept>
#include <string>

#include "tensor/parallel/SpinWait.hpp"

namespace tensor::detail {

Scheduler& Scheduler::instance() {
    // Never destroyed: its workers may still hold arrays while the process exits.
    static Scheduler* scheduler = new Scheduler();
    return *scheduler;
}

Scheduler::Worker::Worker(int index) : thread_([this] { run(); }) {
    const std::string name = "tensor.stream." + std::to_string(index);
    pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
    thread_.detach();
}

void Scheduler::Worker::submit(std::function<void()> task) {
    bool wake = false;
    {
        std::unique_lock lock(mutex_, std::defer_lock);
        lockPolling(lock);
        tasks_.push_back(std::move(task));
        submitted_.fetch_add(1, std::memory_order_release);
        wake = sleeping_;
    }
    if (wake) wake_.notify_one();
}

void Scheduler::Worker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            // Idle: poll for the next submission (evaluations of one caller follow each other
            // closely), then block until a task arrives.
            const uint64_t seen = submitted_.load(std::memory_order_relaxed);
            lock.unlock();
            const bool posted = spinUntil([&] { return submitted_.load(std::memory_order_acquire) != seen; });
            lockPolling(lock);
            if (!posted && tasks_.empty()) {
                sleeping_ = true;
                wake_.wait(lock, [this] { return !tasks_.empty(); });
                sleeping_ = false;
            }
            continue;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // drop what the task captured before waiting for the next
        lockPolling(lock);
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

void Scheduler::synchronize(Stream s) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    submit(s, [&done] { done.set_value(); });
    finished.wait();
}

}  // namespace tensor::detail
