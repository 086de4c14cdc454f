// Decoding a sample through the system's decode pool for a stated time, timing every job.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "platform/text/NumberText.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/decode/CodedDecodePool.hpp"
#include "weight-coding/throughput/ChunkDecode.hpp"
#include "weight-coding/throughput/CodedDecodeThroughput.hpp"
#include "weight-coding/throughput/QualityOfServiceClass.hpp"
#include "weight-coding/throughput/ThreadClock.hpp"

namespace corvane::CodedDecodeThroughput {

namespace {

// Starting value for running minimums, since any measured time is smaller. A minimum that is still
// infinite at the end means nothing was recorded, and is reported as 0.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Written by one job, read by the measuring thread after the batch. Each on a cache line of its
// own, so that jobs of neighbouring slots running on different workers do not share one.
struct alignas(64) JobTiming {
    double entropy = 0;
    double copyOut = 0;
    double wall = 0;
    double cpu = 0;
    // Stays -1 until a job has filled the slot; the tally loop skips indices outside the worker
    // range.
    std::int64_t worker = -1;
    std::int64_t decodedBytes = 0;
    std::uint32_t qos = 0;
};

// What every job of a measurement reads; jobs write only their slot's timing and destination.
struct PoolRun {
    // The jobs hold a reference to this block, so it and everything it points to must outlive the
    // batch that is running.
    const Sample* sample = nullptr;
    std::vector<AlignedBuffer> privateCopies;  // one per worker index, or none
    std::uint8_t* output = nullptr;            // job slot k at k x 131,072
    JobTiming* timings = nullptr;              // one per job slot
    CodedTransform transform = CodedTransform::bytes;
};

// One worker's sums over all batches, with times in seconds. Only the measuring thread touches
// them, between batches, so they need no lock.
struct WorkerTally {
    std::int64_t chunks = 0;
    std::uint64_t decodedBytes = 0;
    double entropy = 0;
    double minEntropy = infinity;
    double cpu = 0;
    std::uint32_t qos = 0;
};

// Runs on a pool worker. `position` selects the chunk to read and `slot` the timing and output
// area to write; the two differ once the batches have moved on through the sample.
void decodeJob(const PoolRun& run, std::int64_t position, std::size_t slot, ZstdFrameDecoder& decoder) {
    // Both clocks start before the lookups, so that bookkeeping counts as job time and shows up in
    // otherInJobUs.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const std::uint64_t cpuStart = threadProcessorNanoseconds();
    const Sample::Chunk& chunk = run.sample->chunks()[static_cast<std::size_t>(position)];
    JobTiming& timing = run.timings[slot];
    timing.worker = decoder.workerIndex();
    timing.decodedBytes = chunk.decodedBytes;
    timing.qos = currentQualityOfServiceClass();

    ChunkDecodeResult result;
    const bool framed = run.transform != CodedTransform::raw;
    if (framed) {
        const auto worker = static_cast<std::size_t>(decoder.workerIndex());
        // With private copies each worker reads the buffer at its own index, so workers share no
        // input memory; otherwise they all read the sample's buffer.
        const std::uint8_t* base = run.privateCopies.empty()
                                       ? run.sample->buffer()
                                       : reinterpret_cast<const std::uint8_t*>(run.privateCopies[worker].pointer());
        // Slot 3 writes from byte 393,216. Slots within a batch are distinct, so jobs running at
        // once never write to the same output.
        result = decodeChunk(decoder.context(), decoder.scratch(), run.transform, base + chunk.bufferOffset,
                             static_cast<std::size_t>(chunk.frameBytes), static_cast<std::size_t>(chunk.decodedBytes),
                             run.output + slot * chunkOutputBytes);
        timing.entropy = static_cast<double>(result.entropyNanoseconds) / 1e9;
        timing.copyOut = static_cast<double>(result.copyOutNanoseconds) / 1e9;
    }
    timing.wall = MonotonicClock::secondsSince(start);
    timing.cpu = static_cast<double>(threadProcessorNanoseconds() - cpuStart) / 1e9;

    // Errors are raised only after both clocks have been read, so the slot's timing is complete
    // even for a failed job and excludes the cost of building the message.
    if (!framed) throw CodedDecodeError::configuration("a raw region has no frames");
    if (result.status != zstdDecoded) {
        throw CodedDecodeError(CodedDecodeError::Frame{run.sample->sourcePath(), -1,
                                                       static_cast<std::uint64_t>(position),
                                                       ZstdFrameDecoder::statusMessage(result.status, result.detail)});
    }
}

double microseconds(double seconds) { return seconds * 1e6; }

// A difference that came out negative or NaN counts as 0.
double nonNegative(double value) { return value > 0 ? value : 0; }

}  // namespace

std::int64_t contextBytesPerWorker() {
    return static_cast<std::int64_t>(corvane_zstd_dctx_size() + ZstdFrameDecoder::scratchBytes);
}

std::optional<double> loadAverage() {
    double value = 0;
    // getloadavg returns how many values it filled in, or -1 when it has none.
    if (::getloadavg(&value, 1) != 1) return std::nullopt;
    return value;
}

// With 5 chunks, a cursor of 3 and a batch of 4, the result is 3, 4, 0, 1 and the cursor ends at
// 2. A batch larger than the sample repeats chunks.
std::vector<std::int64_t> nextBatchChunks(std::int64_t& cursor, std::int64_t chunkCount, std::int64_t batchSize) {
    std::vector<std::int64_t> positions;
    // Also keeps the modulo below from dividing by zero; the cursor is left where it was.
    if (chunkCount < 1 || batchSize < 1) return positions;
    positions.reserve(static_cast<std::size_t>(batchSize));
    for (std::int64_t k = 0; k < batchSize; ++k) {
        positions.push_back(cursor);
        cursor = (cursor + 1) % chunkCount;
    }
    return positions;
}

Measurement measure(const Sample& sample, std::int64_t workers, bool privateInput, QoSClass qualityOfService,
                    double minimumSeconds, double maximumSeconds) {
    // Phrased as a negated range so that a NaN, which fails every comparison, is refused as well.
    if (!(0 <= minimumSeconds && minimumSeconds <= maximumSeconds)) {
        throw CodedDecodeError::configuration("a measurement needs 0 <= minimum (" + shortestText(minimumSeconds) +
                                              ") <= maximum (" + shortestText(maximumSeconds) + ") seconds");
    }
    CodedDecodePool pool(workers, qualityOfService);

    // Everything the loop touches exists before the clock starts.
    const auto workerCount = static_cast<std::size_t>(workers);
    // 4 workers give 64 slots and therefore 8 MiB of output.
    const std::size_t batchSize = workerCount * static_cast<std::size_t>(jobsPerWorkerInBatch);
    PoolRun run;
    run.sample = &sample;
    run.transform = transformOf(sample.plane());
    if (privateInput) {
        run.privateCopies.reserve(workerCount);
        for (std::size_t i = 0; i < workerCount; ++i) run.privateCopies.push_back(sample.copyOfBuffer());
    }
    AlignedBuffer output(static_cast<std::int64_t>(batchSize * chunkOutputBytes), Sample::bufferAlignment);
    run.output = reinterpret_cast<std::uint8_t*>(output.pointer());
    // Touched now so that no page is first faulted in inside the timed loop.
    std::memset(run.output, 0, batchSize * chunkOutputBytes);
    // Sized once and never resized, because run.timings points into its storage.
    std::vector<JobTiming> timings(batchSize);
    run.timings = timings.data();
    std::vector<WorkerTally> tallies(workerCount);

    std::int64_t jobsDone = 0;
    std::uint64_t inputTotal = 0;
    std::uint64_t decodedTotal = 0;
    double entropySum = 0, copyOutSum = 0, cpuSum = 0, smallestEntropy = infinity;
    std::vector<double> jobWalls;
    std::int64_t cursor = 0;
    std::vector<CodedDecodePool::Work> jobs;
    jobs.reserve(batchSize);

    Measurement result;
    result.loadAverageStart = loadAverage();
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    for (;;) {
        const double elapsed = MonotonicClock::secondsSince(start);
        // Tested only between batches, so a run can go past either limit by up to one batch. With
        // 1,000 chunks and batches of 64, the first condition needs 16 batches (1,024 jobs)
        // however small the minimum is; the second can end the run earlier, with only part of the
        // sample decoded.
        if ((jobsDone >= sample.chunkCount() && elapsed >= minimumSeconds) ||
            (jobsDone >= 1 && elapsed >= maximumSeconds)) {
            break;
        }
        const std::vector<std::int64_t> positions =
            nextBatchChunks(cursor, sample.chunkCount(), static_cast<std::int64_t>(batchSize));
        jobs.clear();
        for (std::size_t slot = 0; slot < positions.size(); ++slot) {
            const std::int64_t position = positions[slot];
            const Sample::Chunk& chunk = sample.chunks()[static_cast<std::size_t>(position)];
            // Counted when the job is queued, not when it finishes. That holds because a failing
            // job throws out of this function and takes the totals with it.
            inputTotal += static_cast<std::uint64_t>(sample.inputBytes(chunk));
            decodedTotal += static_cast<std::uint64_t>(chunk.decodedBytes);
            // The position and slot are captured by value since they change with each turn of the
            // loop, while `run` stays put for the whole measurement.
            jobs.emplace_back(
                [&run, position, slot](ZstdFrameDecoder& decoder) { decodeJob(run, position, slot, decoder); });
        }
        // A failing job's error ends the measurement once its batch has ended; the pool and every
        // buffer go with this scope.
        pool.run(std::move(jobs));
        // The vector was moved into the pool and its state is now unspecified, so a new one with
        // fresh capacity takes its place.
        jobs = {};
        jobs.reserve(batchSize);

        // For a sample with chunks, nextBatchChunks hands out exactly batchSize positions, so each
        // slot holds a timing of this batch and none is left from the one before.
        for (const JobTiming& timing : timings) {
            jobWalls.push_back(timing.wall);
            smallestEntropy = std::min(smallestEntropy, timing.entropy);
            entropySum += timing.entropy;
            copyOutSum += timing.copyOut;
            cpuSum += timing.cpu;
            if (timing.worker >= 0 && timing.worker < workers) {
                WorkerTally& tally = tallies[static_cast<std::size_t>(timing.worker)];
                tally.chunks += 1;
                tally.decodedBytes += static_cast<std::uint64_t>(timing.decodedBytes);
                tally.entropy += timing.entropy;
                tally.cpu += timing.cpu;
                tally.minEntropy = std::min(tally.minEntropy, timing.entropy);
                // The class of the last job counted for this worker is the one reported.
                tally.qos = timing.qos;
            }
        }
        jobsDone += static_cast<std::int64_t>(batchSize);
    }
    // Read before the pool shuts down, so that stopping its threads does not count as decoding
    // time.
    const double wallSeconds = MonotonicClock::secondsSince(start);
    result.loadAverageEnd = loadAverage();
    pool.shutdown();

    // Time spent inside jobs, summed over all workers. It can exceed the wall time when several
    // workers run at once.
    double workerSeconds = 0;
    for (double wall : jobWalls) workerSeconds += wall;
    // At least 1, so the means below never divide by zero.
    const auto n = static_cast<double>(std::max<std::int64_t>(1, jobsDone));
    result.plane = sample.plane();
    result.workers = workers;
    result.chunksDecoded = jobsDone;
    result.samplePasses = static_cast<double>(jobsDone) / static_cast<double>(sample.chunkCount());
    result.storedBytes = inputTotal;
    result.decodedBytes = decodedTotal;
    result.wallSeconds = wallSeconds;
    result.workerSeconds = workerSeconds;
    result.decodedGBPerSecond = gigabytesPerSecond(decodedTotal, wallSeconds);
    result.storedGBPerSecond = gigabytesPerSecond(inputTotal, wallSeconds);
    result.decodedGBPerWorkerSecond = gigabytesPerSecond(decodedTotal, workerSeconds);
    result.contextBytesPerWorker = contextBytesPerWorker();

    PerChunk& split = result.perChunk;
    split.entropyDecodeUs = microseconds(entropySum / n);
    split.copyOutUs = microseconds(copyOutSum / n);
    // What remains of the job time once the two timed steps are taken out, such as reading the
    // clocks and looking up the chunk.
    split.otherInJobUs = microseconds(nonNegative(workerSeconds - entropySum - copyOutSum) / n);
    // Time the workers had available but did not spend in a job. With 4 workers, 10 seconds of
    // wall time and 36 seconds in jobs, 4 seconds remain; over 100,000 jobs that is 40
    // microseconds each.
    split.poolOverheadUs = microseconds(nonNegative(wallSeconds * static_cast<double>(workers) - workerSeconds) / n);
    split.jobWallUs = microseconds(workerSeconds / n);
    split.jobCPUUs = microseconds(cpuSum / n);
    // Near 1 when jobs kept a processor for their whole duration, lower when they were waiting or
    // descheduled.
    split.cpuToWall = workerSeconds > 0 ? cpuSum / workerSeconds : 0;
    split.minEntropyDecodeUs = std::isinf(smallestEntropy) ? 0 : microseconds(smallestEntropy);

    // Moves the durations away, so workerSeconds has to be summed before this point.
    result.frameLatency = Latency::fromSeconds(std::move(jobWalls));
    result.perWorker.reserve(workerCount);
    // A worker that ran no job still gets a share, with 0 chunks and zero times, so perWorker has
    // one entry for each worker, in index order.
    for (std::size_t i = 0; i < workerCount; ++i) {
        const WorkerTally& tally = tallies[i];
        WorkerShare share;
        share.worker = static_cast<std::int64_t>(i);
        share.qualityOfService = qualityOfServiceName(tally.qos);
        share.chunks = tally.chunks;
        share.decodedBytes = tally.decodedBytes;
        if (tally.chunks > 0) {
            share.meanEntropyDecodeUs = microseconds(tally.entropy / static_cast<double>(tally.chunks));
            share.meanJobCPUUs = microseconds(tally.cpu / static_cast<double>(tally.chunks));
        }
        share.minEntropyDecodeUs = std::isinf(tally.minEntropy) ? 0 : microseconds(tally.minEntropy);
        result.perWorker.push_back(std::move(share));
    }
    return result;
}

}  // namespace corvane::CodedDecodeThroughput
