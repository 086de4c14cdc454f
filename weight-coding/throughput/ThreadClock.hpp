// The calling thread's own processor clock, in nanoseconds.
#pragma once

#include <cstdint>

namespace corvane::CodedDecodeThroughput {

// Processor time the calling thread has used so far (CLOCK_THREAD_CPUTIME_ID).
std::uint64_t threadProcessorNanoseconds() noexcept;

}  // namespace corvane::CodedDecodeThroughput
