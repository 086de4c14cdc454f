// The process's registry of named threads. The kernel keeps only 15 bytes of a thread's
// name, so the full label lives here, with the thread id and the priority the thread asked
// for and got; reports print from it. This is a documented process-wide registry: threads
// add themselves when they start and remove themselves when they end.
#pragma once

#include "platform/concurrency/QoS.hpp"

#include <sys/types.h>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The name the kernel gets for `label`: without a leading "corvane." and cut to 15 bytes
// (never inside a UTF-8 sequence), so "corvane.pager.read.3" becomes "pager.read.3".
std::string kernelThreadName(std::string_view label);

struct ThreadRecord {
    std::string label;       // in full
    std::string kernelName;  // what the kernel shows
    pid_t tid = 0;
    std::size_t stackSize = 0;  // requested stack size in bytes, 0 for the default
    QoSOutcome qos;

    bool operator==(const ThreadRecord&) const = default;
};

class ThreadRegistry {
public:
    ThreadRegistry() = default;
    ThreadRegistry(const ThreadRegistry&) = delete;
    ThreadRegistry& operator=(const ThreadRegistry&) = delete;

    // The process-wide registry used unless a thread is given another one.
    static ThreadRegistry& shared();

    void add(ThreadRecord record);
    void remove(pid_t tid);

    std::optional<ThreadRecord> record(pid_t tid) const;
    std::optional<std::string> label(pid_t tid) const;
    // Label of the calling thread, when it was registered here.
    std::optional<std::string> currentLabel() const;
    // Live threads, in the order they registered.
    std::vector<ThreadRecord> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::vector<ThreadRecord> records_;
};

}  // namespace corvane
