/*
 * Reads the second figure of the thread's schedstat entry under /proc; a missing file or an
 * unparsable line gives nullopt, not zero.
 */
#include "platform/concurrency/ThreadRunQueueWait.hpp"

#include <fstream>
#include <string>

namespace corvane {

std::optional<std::uint64_t> threadRunQueueNanoseconds(pid_t tid) {
    if (tid <= 0) return std::nullopt;
    // "<on-cpu ns> <run-queue ns> <timeslices>"
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t running = 0;
    std::uint64_t waiting = 0;
    if (!(stat >> running >> waiting)) return std::nullopt;
    return waiting;
}

}  // namespace corvane
