/*
 * Splits cumulative decode counters into passes by subtracting the snapshot taken at a pass's
 * start from one taken at its end. The resources own the counters; the recorder holds only a
 * reference to them, the open pass's starting snapshot and the list of closed passes. Calls go
 * beginPass, then endPass, once per pass, and record() may be called at any point to sum up the
 * closed ones.
 */
#include "experts/coded/CodedRunRecorder.hpp"

#include "platform/numbers/CheckedMath.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"

#include <limits>

namespace corvane {

CodedRunRecorder::CodedRunRecorder(const CodedDecodeResources& resources) : resources_(resources) {}

void CodedRunRecorder::beginPass() { passStart_ = resources_.statistics()->snapshot(); }

// With 1,000 stored bytes counted at the start and 1,600 at the end, the pass gets 600. Decoding
// done between one endPass and the next beginPass falls to no pass.
std::optional<CodedRunRecord::Pass> CodedRunRecorder::endPass(std::int64_t passIndex, double passSeconds) {
    if (!passStart_) return std::nullopt;
    const auto delta = resources_.statistics()->snapshot().delta(*passStart_);
    if (!delta) return std::nullopt;
    // Cleared only once the difference exists, so a refused one keeps its starting snapshot for
    // another endPass or a restart.
    passStart_.reset();
    CodedRunRecord::Pass pass;
    pass.passIndex = passIndex;
    // Decided by the index alone; record() leaves such passes out of the per-token averages.
    pass.isPrefill = passIndex == 0;
    pass.storedBytesRead = delta->storedBytesRead;
    pass.decodedBytes = delta->decodedBytes;
    pass.chunksDecoded = delta->chunksDecoded;
    pass.codedReads = delta->codedReads;
    pass.decodeWorkerSeconds = delta->decodeWorkerSeconds;
    pass.decodeWaitSeconds = delta->decodeWaitSeconds;
    pass.passSeconds = passSeconds;
    passes_.push_back(pass);
    return pass;
}

CodedRunRecord CodedRunRecorder::record() const {
    CodedRunRecord record;
    record.codec = std::string(CodedRegionFormat::codecName);
    record.codecVersion = libzstdVersionString();
    record.encoderLibzstd = std::string(CodedRegionFormat::encoderLibzstd);
    record.codedRegionVersion = codedRegionVersion;

    const CodedStagingBudget& budget = resources_.budget();
    // A budget the resources accepted always has a stated size; an impossible one reads as the
    // largest figure rather than as a small one.
    record.staging = {budget.deterministicReads, budget.expertReads, budget.decodeWorkers,
                      budget.statedBytes().value_or(std::numeric_limits<std::uint64_t>::max()),
                      resources_.allocatedBytes()};
    // Taken at the moment of the call, so it includes the work of a pass that is still open, while
    // the pass list holds closed ones only.
    record.totals = resources_.statistics()->snapshot();
    record.passes = passes_;

    SaturatingSum storedBytes;
    SaturatingSum decodedBytes;
    double workerSeconds = 0;
    std::int64_t decodeTokens = 0;
    for (const auto& pass : passes_) {
        // One non-prefill pass counts as one decoded token.
        if (pass.isPrefill) continue;
        ++decodeTokens;
        storedBytes.add(pass.storedBytesRead);
        decodedBytes.add(pass.decodedBytes);
        workerSeconds += pass.decodeWorkerSeconds;
    }
    record.decodeTokens = decodeTokens;
    // Guards the divisions below: after a prefill alone the three figures stay absent.
    if (decodeTokens > 0) {
        const auto tokens = static_cast<std::uint64_t>(decodeTokens);
        // Whole-number division drops the remainder: two passes with 500 and 501 stored bytes give
        // 1,001 / 2 = 500.
        record.storedBytesPerDecodeToken = storedBytes.effectiveValue() / tokens;
        record.decodedBytesPerDecodeToken = decodedBytes.effectiveValue() / tokens;
        record.decodeWorkerSecondsPerDecodeToken = workerSeconds / static_cast<double>(decodeTokens);
    }
    return record;
}

}  // namespace corvane
