/*
 * Reads the processor time of the calling thread, so a difference is meaningful only between two
 * readings on the same thread.
 */
#include "weight-coding/throughput/ThreadClock.hpp"

#include <ctime>

namespace corvane::CodedDecodeThroughput {

std::uint64_t threadProcessorNanoseconds() noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace corvane::CodedDecodeThroughput
