// What one thread of a dedicated-thread arm decoded, and the arm record made from all of them
// (from our own threads' totals or from the shim's result records).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "weight-coding/throughput/ArmMeasurement.hpp"
#include "weight-coding/throughput/BenchShim.hpp"

namespace corvane::CodedDecodeThroughput {

// Written only by its thread; read by the measuring thread after the thread has ended.
struct ThreadTotals {
    std::int64_t chunks = 0;                                      // chunks attempted, failed ones included
    std::uint64_t bytes = 0;                                      // decoded bytes of the chunks that decoded
    double entropy = 0;                                           // seconds
    double minEntropy = std::numeric_limits<double>::infinity();  // stays infinite while nothing was decoded
    double copyOut = 0;
    double cpu = 0;
    double wall = 0;
    std::uint32_t qos = 0;
    std::int64_t failures = 0;
};

// The arm record of the threads' totals: chunks and bytes summed, the longest thread wall as
// the wall time, means over all chunks, the smallest minimum of the threads that decoded
// anything, processor over wall summed across threads, each thread's class and chunks, and
// the failures summed.
ArmMeasurement armFromThreadTotals(Arm arm, Plane plane, const std::vector<ThreadTotals>& totals);

// The plain-thread arm's record from the shim's result records (nanoseconds become seconds);
// a thread that decoded nothing contributes no smallest decode time.
ArmMeasurement armFromBenchRecords(Plane plane, const std::vector<corvane_zstd_bench_worker>& records);

}  // namespace corvane::CodedDecodeThroughput
