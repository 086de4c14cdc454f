/*
 * Folds the totals of an arm's threads into one record, with times given in seconds and per-chunk
 * figures reported in microseconds. Counts are summed, while the wall time is that of the slowest
 * thread.
 */
#include "weight-coding/throughput/ThreadTotals.hpp"

#include <algorithm>
#include <cmath>

#include "weight-coding/throughput/Measurement.hpp"
#include "weight-coding/throughput/QualityOfServiceClass.hpp"

namespace corvane::CodedDecodeThroughput {

ArmMeasurement armFromThreadTotals(Arm arm, Plane plane, const std::vector<ThreadTotals>& totals) {
    ArmMeasurement result;
    result.arm = arm;
    result.plane = plane;
    result.workers = static_cast<std::int64_t>(totals.size());
    double entropy = 0, copyOut = 0, cpu = 0, wallSum = 0;
    double smallest = std::numeric_limits<double>::infinity();
    for (const ThreadTotals& thread : totals) {
        result.chunksPerWorker.push_back(thread.chunks);
        result.qualityOfService.push_back(qualityOfServiceName(thread.qos));
        result.chunksDecoded += thread.chunks;
        result.decodedBytes += thread.bytes;
        result.failures += thread.failures;
        // Threads run side by side, so walls of 2.0 and 2.1 s count as 2.1 s and not 4.1 s.
        result.wallSeconds = std::max(result.wallSeconds, thread.wall);
        entropy += thread.entropy;
        copyOut += thread.copyOut;
        cpu += thread.cpu;
        wallSum += thread.wall;
        if (thread.chunks > 0) smallest = std::min(smallest, thread.minEntropy);
    }
    // At least 1, so an arm without chunks gets means of 0 and no division by zero.
    const auto n = static_cast<double>(std::max<std::int64_t>(1, result.chunksDecoded));
    result.decodedGBPerSecond = gigabytesPerSecond(result.decodedBytes, result.wallSeconds);
    result.meanEntropyDecodeUs = entropy / n * 1e6;
    result.meanCopyOutUs = copyOut / n * 1e6;
    // Infinity is left when no thread supplied a minimum, and is reported as 0.
    result.minEntropyDecodeUs = std::isinf(smallest) ? 0 : smallest * 1e6;
    // Processor seconds of 1.8 and 1.0 over walls of 2 and 2 give 0.7.
    result.cpuToWall = wallSum > 0 ? cpu / wallSum : 0;
    return result;
}

}  // namespace corvane::CodedDecodeThroughput
