// Measuring how fast the chunks of a loaded sample decode on this machine: through the system's
// decode pool for a stated time (with the sample shared or copied per worker), on dedicated
// threads of ours, and on plain platform threads run by the measuring shim.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/concurrency/QoS.hpp"
#include "weight-coding/throughput/ArmMeasurement.hpp"
#include "weight-coding/throughput/Measurement.hpp"
#include "weight-coding/throughput/Sample.hpp"

namespace corvane::CodedDecodeThroughput {

// Every thread of every arm asks for this class.
inline constexpr QoSClass armQualityOfService = QoSClass::userInitiated;
// Chunk jobs per pool worker in one batch.
inline constexpr std::int64_t jobsPerWorkerInBatch = 16;

// The zstd static decoding context plus the 64 KiB high-plane scratch.
std::int64_t contextBytesPerWorker();

// The 1-minute load average, or none unless the system gives exactly one value.
std::optional<double> loadAverage();

// The sample positions of one batch of `batchSize` jobs taken in cyclic order from `cursor`,
// which moves on past them (modulo `chunkCount`).
std::vector<std::int64_t> nextBatchChunks(std::int64_t& cursor, std::int64_t chunkCount, std::int64_t batchSize);

// Decodes the sample through a fresh CodedDecodePool of `workers` threads at `qualityOfService`
// in batches of 16 x workers jobs, until at least one whole pass has run and minimumSeconds
// have passed, or maximumSeconds have passed after the first batch. Throws
// CodedDecodeError::Configuration for seconds outside 0 <= minimum <= maximum (or NaN), the
// pool's errors, and the first failing job's CodedDecodeError::Frame once its batch has ended.
Measurement measure(const Sample& sample, std::int64_t workers, bool privateInput, QoSClass qualityOfService,
                    double minimumSeconds, double maximumSeconds);

// The arm record of a pool measurement.
ArmMeasurement armMeasurement(Arm arm, const Measurement& measurement);

// Runs one arm: the pool arms measure for `seconds` up to 2 x seconds; the thread arms decode
// whole passes until `seconds` have passed. Throws what the arm throws.
ArmMeasurement measureArm(Arm arm, const Sample& sample, std::int64_t workers, double seconds);

// `workers` dedicated threads "corvane.coded.bench.<i>", each with its own decoder, copy of the
// sample and output buffer. Failed chunks count in `failures` and `chunksDecoded` but add no
// decoded bytes. Throws CodedDecodeError::Configuration for a negative worker count and
// CodedDecodeError::DecoderUnavailable when zstd refuses a context.
ArmMeasurement measureThreads(const Sample& sample, std::int64_t workers, double seconds);

// The same loop on plain platform threads through corvane_zstd_bench_run. Throws
// CodedDecodeError::Configuration "the C benchmark threads could not be set up" when the shim
// refuses its arguments (0 or more than 64 workers) or cannot start a thread.
ArmMeasurement measureCThreads(const Sample& sample, std::int64_t workers, double seconds);

// Whether the program was built with coverage counters.
bool coverageInstrumented();

}  // namespace corvane::CodedDecodeThroughput
