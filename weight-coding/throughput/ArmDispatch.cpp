// Running one arm of the decode benchmark, and the arm record of a pool measurement.
#include "weight-coding/throughput/CodedDecodeThroughput.hpp"

#include "weight-coding/throughput/BenchShim.hpp"

namespace corvane::CodedDecodeThroughput {

// Brings a pool measurement into the record that the thread arms also return, so all arms can be
// compared field by field. The caller names the arm, because both pool arms come through here.
ArmMeasurement armMeasurement(Arm arm, const Measurement& measurement) {
    ArmMeasurement result;
    result.arm = arm;
    result.plane = measurement.plane;
    result.workers = measurement.workers;
    result.chunksDecoded = measurement.chunksDecoded;
    result.decodedBytes = measurement.decodedBytes;
    result.wallSeconds = measurement.wallSeconds;
    result.decodedGBPerSecond = measurement.decodedGBPerSecond;
    result.meanEntropyDecodeUs = measurement.perChunk.entropyDecodeUs;
    result.minEntropyDecodeUs = measurement.perChunk.minEntropyDecodeUs;
    result.meanCopyOutUs = measurement.perChunk.copyOutUs;
    result.cpuToWall = measurement.perChunk.cpuToWall;
    // Both lists are filled in the same order, so entry i of each belongs to the same worker.
    for (const WorkerShare& share : measurement.perWorker) {
        result.qualityOfService.push_back(share.qualityOfService);
        result.chunksPerWorker.push_back(share.chunks);
    }
    // A failing chunk ends a pool measurement with its error, so a finished one has none.
    result.failures = 0;
    return result;
}

ArmMeasurement measureArm(Arm arm, const Sample& sample, std::int64_t workers, double seconds) {
    switch (arm) {
        case Arm::pool:
        case Arm::poolPrivateInput:
            // The two pool arms differ only in the private-input flag. The last two arguments
            // follow from `seconds`: 3 gives 3 and 6.
            return armMeasurement(
                arm, measure(sample, workers, arm == Arm::poolPrivateInput, armQualityOfService, seconds, 2 * seconds));
        case Arm::threads:
            return measureThreads(sample, workers, seconds);
        case Arm::cThreads:
            return measureCThreads(sample, workers, seconds);
    }
    // Reached only by a value outside the enumeration, which is measured like the threads arm.
    return measureThreads(sample, workers, seconds);
}

bool coverageInstrumented() { return corvane_coverage_instrumented() != 0; }

}  // namespace corvane::CodedDecodeThroughput
