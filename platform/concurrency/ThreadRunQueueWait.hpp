// How long a thread of this process has waited for a core: the run-queue delay the kernel keeps
// per thread (its schedstat), so that a reader starved by compute on every core can be told apart
// from a slow device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace corvane {

// Nanoseconds thread `tid` of this process has spent runnable but not running, over its life so
// far; absent when the thread is gone or the kernel keeps no such figure here.
std::optional<std::uint64_t> threadRunQueueNanoseconds(pid_t tid);

}  // namespace corvane
