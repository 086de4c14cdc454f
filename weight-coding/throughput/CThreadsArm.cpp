// The plain-thread arm: the same decode loop as the dedicated threads, run by the measuring
// shim on the platform's thread library, read back from its fixed result records.
#include <limits>

#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/throughput/BenchShim.hpp"
#include "weight-coding/throughput/CodedDecodeThroughput.hpp"
#include "weight-coding/throughput/QualityOfServiceClass.hpp"
#include "weight-coding/throughput/ThreadTotals.hpp"

namespace corvane::CodedDecodeThroughput {

namespace {

// Turns a shim record into the totals that armFromThreadTotals takes. Times change from whole
// nanoseconds to seconds, so an entropy_ns of 2,500,000,000 becomes 2.5.
ThreadTotals totalsOf(const corvane_zstd_bench_worker& record) {
    ThreadTotals totals;
    totals.chunks = static_cast<std::int64_t>(record.chunks);
    totals.bytes = record.decoded_bytes;
    totals.entropy = static_cast<double>(record.entropy_ns) / 1e9;
    // A thread that decoded nothing (its set-up failed) has no smallest decode time; its 0 must
    // not become the arm's minimum.
    totals.minEntropy =
        record.chunks > 0 ? static_cast<double>(record.entropy_min_ns) / 1e9 : std::numeric_limits<double>::infinity();
    totals.copyOut = static_cast<double>(record.copy_ns) / 1e9;
    totals.cpu = static_cast<double>(record.cpu_ns) / 1e9;
    totals.wall = static_cast<double>(record.wall_ns) / 1e9;
    totals.qos = record.qos_class;
    totals.failures = record.failures;
    return totals;
}

}  // namespace

ArmMeasurement measureCThreads(const Sample& sample, std::int64_t workers, double seconds) {
    // Built up front because the range check and a refusal by the shim both throw this same error.
    const CodedDecodeError refused = CodedDecodeError::configuration("the C benchmark threads could not be set up");
    // Has to come before the casts below: a negative count would turn into a huge vector size, and
    // one beyond 32 bits would not survive the cast to int. Zero passes here and is left to the
    // shim, whose refusal ends in the same error.
    if (workers < 0 || workers > std::numeric_limits<std::int32_t>::max()) throw refused;
    std::vector<std::int64_t> offsets;
    std::vector<std::uint32_t> frameSizes, decodedSizes;
    offsets.reserve(sample.chunks().size());
    frameSizes.reserve(sample.chunks().size());
    decodedSizes.reserve(sample.chunks().size());
    // The shim takes three parallel arrays, so entry i of each must describe the same chunk.
    // Pushing all three in one pass keeps them aligned and in the sample's order.
    for (const Sample::Chunk& chunk : sample.chunks()) {
        offsets.push_back(chunk.bufferOffset);
        frameSizes.push_back(static_cast<std::uint32_t>(chunk.frameBytes));
        decodedSizes.push_back(static_cast<std::uint32_t>(chunk.decodedBytes));
    }
    // One zeroed record for each thread, as the shim expects; thread i writes entry i.
    std::vector<corvane_zstd_bench_worker> records(static_cast<std::size_t>(workers), corvane_zstd_bench_worker{});
    // The shim gets bare pointers into this function's vectors and into the sample, so all of them
    // must stay alive and unresized until the call returns.
    const int status = corvane_zstd_bench_run(sample.buffer(), static_cast<std::size_t>(sample.storedBytes()),
                                              offsets.data(), frameSizes.data(), decodedSizes.data(), offsets.size(),
                                              sample.plane() == Plane::bf16HighPlane ? 1 : 0, static_cast<int>(workers),
                                              seconds, qualityOfServiceClass(armQualityOfService), records.data());
    if (status != 0) throw refused;
    return armFromBenchRecords(sample.plane(), records);
}

// Works on records alone and starts no thread. Their order is kept, so totals[i] belongs to thread
// i.
ArmMeasurement armFromBenchRecords(Plane plane, const std::vector<corvane_zstd_bench_worker>& records) {
    std::vector<ThreadTotals> totals;
    totals.reserve(records.size());
    for (const corvane_zstd_bench_worker& record : records) totals.push_back(totalsOf(record));
    return armFromThreadTotals(Arm::cThreads, plane, totals);
}

}  // namespace corvane::CodedDecodeThroughput
