/*
 * Renders a finished run's payload and a few extra figures as ordered lines of text. Nothing is
 * measured here: each line either formats values already gathered or comes from a shared or
 * record-owned formatter. Lines whose source is absent are left out, so the number of lines varies
 * between runs and a reader cannot rely on a line's index.
 */
#include "deepseek-v41/runner/DeepSeekV41RunSummaryText.hpp"

#include "runners/documents/DecodeRunSummaryText.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

std::vector<std::string> deepSeekV41RunSummaryLines(const DeepSeekV41RunPayload& p,
                                                    const DeepSeekV41RunSummaryFigures& figures) {
    std::vector<std::string> lines{decodeRunSourceLine(p)};
    if (p.instruments) lines.push_back(p.instruments->summaryLine());
    if (p.logitsSHA256) lines.push_back("logits sha256 " + *p.logitsSHA256);
    // Null when the payload has no pass metrics to show, and then both the gather and the phase
    // line are missing.
    if (const DeepSeekV4PhaseMetrics* metrics = lastPassPhaseMetrics(p)) {
        // The gather line can be absent or present but empty; testing both keeps a blank line out
        // of the summary.
        if (const auto gather = metrics->gatherLine(); gather && !gather->empty()) lines.push_back(*gather);
        lines.push_back(metrics->phaseLine());
    }
    // Reads the figures, not the payload's copy. A run that pins only the output head, with no
    // block, gets no pin line.
    if (figures.pinnedBlockCount >= 1) {
        lines.push_back("pinned " + std::to_string(figures.pinnedBlockCount) + " blocks" +
                        (figures.pinsOutputHead ? " + output head" : "") + ", " + formatByteCount(figures.pinnedBytes) +
                        " resident");
    }
    // The middle figure is this run's telemetry peak, while the last is the absolute peak of the
    // process, so the two are not expected to match.
    lines.push_back("entry footprint " + formatByteCount(p.entryFootprintBytes) + "; this run added " +
                    formatByteCount(p.telemetry.peakFootprintBytes) + "; process peak " +
                    formatByteCount(p.absolutePeakFootprintBytes));
    lines.push_back("budget checked " + std::to_string(figures.sentryChecks) + " times; worst overshoot " +
                    formatByteCount(figures.worstOvershootBytes) + " of an allowed " +
                    formatByteCount(figures.overshootAllowanceBytes));
    if (figures.hostBufferLine) lines.push_back(*figures.hostBufferLine);
    if (p.hostRetainedMemory) lines.push_back(p.hostRetainedMemory->description());
    // Built up as one string because the resident pool's part may still be appended; it is moved
    // into the list only after that.
    std::string tiles = "expert tiles: " + std::to_string(p.expertTileReads) + " read, " +
                        std::to_string(p.expertTileHits) + " served resident; prefill " +
                        std::to_string(p.prefillExpertTileReads) + " read, " + std::to_string(p.prefillExpertTileHits) +
                        " resident; decode " + std::to_string(p.decodeExpertTileReads) + " read, " +
                        std::to_string(p.decodeExpertTileHits) + " resident";
    // The counts are separate optionals, so a payload filled without setResidentExperts may hold
    // bytes but no counts; those then print as 0.
    if (p.residentExpertBytes && *p.residentExpertBytes != 0) {
        tiles += "; held whole (" + formatByteCount(*p.residentExpertBytes) + ") " +
                 std::to_string(p.residentExpertTileReads.value_or(0)) + " read, " +
                 std::to_string(p.residentExpertTileHits.value_or(0)) + " resident";
    }
    lines.push_back(std::move(tiles));
    if (p.byteAccountingReported) lines.push_back(decodeRunPayloadLine(p.telemetry.bytes));
    lines.push_back("inference " + p.inferenceRepository + "@" + p.inferenceRevision);
    lines.push_back(decodeRunThermalLine(p.thermalTrail));
    lines.emplace_back(decodeRunTeardownLine);
    return lines;
}

}  // namespace corvane
