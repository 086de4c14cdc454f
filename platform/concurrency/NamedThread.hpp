// A thread with a label, a stack size and a quality-of-service class. The label is kept in
// full in a ThreadRegistry for the thread's life; the kernel gets its short form.
// Like std::jthread, destroying a joinable NamedThread joins it.
#pragma once

#include "platform/concurrency/QoS.hpp"
#include "platform/concurrency/ThreadRegistry.hpp"

#include <pthread.h>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace corvane {

struct ThreadOptions {
    ThreadOptions() = default;
    explicit ThreadOptions(std::string label, std::size_t stackSize = 0, QoSClass qos = QoSClass::defaultClass)
        : label(std::move(label)), stackSize(stackSize), qos(qos) {}

    std::string label;
    std::size_t stackSize = 0;  // bytes; 0 keeps the system default
    QoSClass qos = QoSClass::defaultClass;
    ThreadRegistry* registry = nullptr;               // nullptr: ThreadRegistry::shared()
    std::shared_ptr<ThreadPriorityControl> priority;  // nullptr: the system control
};

class NamedThread {
public:
    NamedThread() = default;
    // Starts the thread; throws std::system_error when it cannot be created. The body runs
    // after the thread is named, prioritised and registered. An exception escaping the
    // body terminates the process, as with std::thread.
    NamedThread(ThreadOptions options, std::function<void()> body);
    ~NamedThread();

    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    bool joinable() const noexcept { return started_; }
    void join();
    const std::string& label() const noexcept { return label_; }
    // True when called on this thread.
    bool isCurrent() const noexcept;

private:
    struct Start;
    static void* trampoline(void* start);

    pthread_t handle_{};
    bool started_ = false;
    std::string label_;
};

}  // namespace corvane
