// The dedicated-thread arm: each thread decodes every chunk of its own copy of the sample, in
// order, pass after pass, until the stated time has passed.
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "platform/concurrency/NamedThread.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/decode/CodedDecodePool.hpp"
#include "weight-coding/decode/ZstdFrameDecoder.hpp"
#include "weight-coding/throughput/ChunkDecode.hpp"
#include "weight-coding/throughput/CodedDecodeThroughput.hpp"
#include "weight-coding/throughput/QualityOfServiceClass.hpp"
#include "weight-coding/throughput/StartBarrier.hpp"
#include "weight-coding/throughput/ThreadClock.hpp"
#include "weight-coding/throughput/ThreadTotals.hpp"

namespace corvane::CodedDecodeThroughput {

namespace {

// One thread's own things: nothing here is shared with another thread.
struct BenchThreadState {
    std::unique_ptr<ZstdFrameDecoder> decoder;
    AlignedBuffer input;
    AlignedBuffer output;
    ThreadTotals totals;
};

void threadWorker(const Sample& sample, double seconds, StartBarrier& barrier, BenchThreadState& state) {
    barrier.arriveAndWait();
    ThreadTotals& totals = state.totals;
    totals.qos = currentQualityOfServiceClass();
    const CodedTransform transform = transformOf(sample.plane());
    const auto* input = reinterpret_cast<const std::uint8_t*>(state.input.pointer());
    auto* output = reinterpret_cast<std::uint8_t*>(state.output.pointer());
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const std::uint64_t cpuStart = threadProcessorNanoseconds();
    do {
        for (const Sample::Chunk& chunk : sample.chunks()) {
            const ChunkDecodeResult result = decodeChunk(
                state.decoder->context(), state.decoder->scratch(), transform, input + chunk.bufferOffset,
                static_cast<std::size_t>(chunk.frameBytes), static_cast<std::size_t>(chunk.decodedBytes), output);
            totals.chunks += 1;
            // A chunk that did not decode delivered no bytes: it counts as a failure, not as throughput.
            if (result.status == zstdDecoded) {
                totals.bytes += static_cast<std::uint64_t>(chunk.decodedBytes);
            } else {
                totals.failures += 1;
            }
            const double entropy = static_cast<double>(result.entropyNanoseconds) / 1e9;
            totals.entropy += entropy;
            totals.minEntropy = std::min(totals.minEntropy, entropy);
            totals.copyOut += static_cast<double>(result.copyOutNanoseconds) / 1e9;
        }
    } while (MonotonicClock::secondsSince(start) < seconds);
    totals.wall = MonotonicClock::secondsSince(start);
    totals.cpu = static_cast<double>(threadProcessorNanoseconds() - cpuStart) / 1e9;
}

}  // namespace

ArmMeasurement measureThreads(const Sample& sample, std::int64_t workers, double seconds) {
    if (workers < 0) {
        throw CodedDecodeError::configuration("the threads arm needs 0 or more workers, got " +
                                              std::to_string(workers));
    }
    // Decoders, copies and output buffers exist before any thread starts.
    std::vector<BenchThreadState> states;
    states.reserve(static_cast<std::size_t>(workers));
    for (std::int64_t i = 0; i < workers; ++i) {
        states.push_back(BenchThreadState{
            std::make_unique<ZstdFrameDecoder>(i), sample.copyOfBuffer(),
            AlignedBuffer(static_cast<std::int64_t>(chunkOutputBytes), Sample::bufferAlignment), ThreadTotals{}});
        // Touched now so that no page is first faulted in inside the timed loop.
        std::memset(states.back().output.pointer(), 0, chunkOutputBytes);
        std::memset(states.back().decoder->scratch(), 0, ZstdFrameDecoder::scratchBytes);
    }

    StartBarrier barrier(workers);
    {
        std::vector<NamedThread> threads;
        threads.reserve(states.size());
        try {
            for (std::size_t i = 0; i < states.size(); ++i) {
                BenchThreadState& state = states[i];
                threads.emplace_back(
                    ThreadOptions{"corvane.coded.bench." + std::to_string(i), CodedDecodePool::workerStackBytes,
                                  armQualityOfService},
                    [&sample, seconds, &barrier, &state] { threadWorker(sample, seconds, barrier, state); });
            }
        } catch (const std::system_error&) {
            // Let the threads that did start through; leaving this scope joins them.
            barrier.expectOnly(static_cast<std::int64_t>(threads.size()));
            for (NamedThread& thread : threads) thread.join();
            throw CodedDecodeError::configuration("the benchmark threads could not be set up");
        }
    }  // joins every thread

    std::vector<ThreadTotals> totals;
    totals.reserve(states.size());
    for (const BenchThreadState& state : states) totals.push_back(state.totals);
    return armFromThreadTotals(Arm::threads, sample.plane(), totals);
}

}  // namespace corvane::CodedDecodeThroughput
