#include "tensor/core/Scheduler.hpp"

#include <pthread.h>

#include <future>
#include <stdexcept>
#include <string>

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
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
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
    if (queued) wake_.notify_one();
}

void Scheduler::Worker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !tasks_.empty() && !busy_; });
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_ = true;
        lock.unlock();
        task();
        task = nullptr;  // drop what the task captured before sleeping
        lock.lock();
        busy_ = false;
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
