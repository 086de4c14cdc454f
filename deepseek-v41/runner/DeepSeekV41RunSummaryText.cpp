#include "deepseek-v41/runner/DeepSeekV41RunSummaryText.hpp"

#include <cstdio>

#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string pluralRunSummaryText(std::int64_t count) { return count == 1 ? "" : "s"; }

}  // namespace

std::string deepSeekV41RunHeadline(const DeepSeekV41RunPayload& p) {
    const auto generated = static_cast<std::int64_t>(p.generatedTokenIDs.size());
    const std::string peak = formatByteCount(p.telemetry.peakFootprintBytes);
    if (p.outcome == "cancelled") {
        return "V4.1 stopped after " + std::to_string(generated) + " of " + std::to_string(p.requestedNewTokens) +
               " token" + pluralRunSummaryText(p.requestedNewTokens) + ", " + oneDecimal(p.wallSeconds) + " s, peak " +
               peak;
    }
    return std::to_string(generated) + " V4.1 token" + pluralRunSummaryText(generated) + " in " +
           oneDecimal(p.wallSeconds) + " s, peak " + peak;
}

std::vector<std::string> deepSeekV41RunSummaryLines(const DeepSeekV41RunPayload& p,
                                                    const DeepSeekV41RunSummaryFigures& figures) {
    std::vector<std::string> lines{"source " + p.sourceRepository + "@" + p.sourceRevision};
    if (p.instruments) lines.push_back(p.instruments->summaryLine());
    if (p.logitsSHA256) lines.push_back("logits sha256 " + *p.logitsSHA256);
    const DeepSeekV4PhaseMetrics* metrics = !p.decodePhaseMetrics.empty() ? &p.decodePhaseMetrics.back()
                                            : p.prefillPhaseMetrics       ? &*p.prefillPhaseMetrics
                                                                          : nullptr;
    if (metrics) {
        if (const auto gather = metrics->gatherLine(); gather && !gather->empty()) lines.push_back(*gather);
        lines.push_back(metrics->phaseLine());
    }
    if (figures.pinnedBlockCount >= 1) {
        lines.push_back("pinned " + std::to_string(figures.pinnedBlockCount) + " blocks" +
                        (figures.pinsOutputHead ? " + output head" : "") + ", " + formatByteCount(figures.pinnedBytes) +
                        " resident");
    }
    lines.push_back("entry footprint " + formatByteCount(p.entryFootprintBytes) + "; this run added " +
                    formatByteCount(p.telemetry.peakFootprintBytes) + "; process peak " +
                    formatByteCount(p.absolutePeakFootprintBytes));
    lines.push_back("budget checked " + std::to_string(figures.sentryChecks) + " times; worst overshoot " +
                    formatByteCount(figures.worstOvershootBytes) + " of an allowed " +
                    formatByteCount(figures.overshootAllowanceBytes));
    if (figures.hostBufferLine) lines.push_back(*figures.hostBufferLine);
    if (p.hostRetainedMemory) lines.push_back(p.hostRetainedMemory->description());
    std::string tiles = "expert tiles: " + std::to_string(p.expertTileReads) + " read, " +
                        std::to_string(p.expertTileHits) + " served resident; prefill " +
                        std::to_string(p.prefillExpertTileReads) + " read, " + std::to_string(p.prefillExpertTileHits) +
                        " resident; decode " + std::to_string(p.decodeExpertTileReads) + " read, " +
                        std::to_string(p.decodeExpertTileHits) + " resident";
    if (p.residentExpertBytes && *p.residentExpertBytes != 0) {
        tiles += "; held whole (" + formatByteCount(*p.residentExpertBytes) + ") " +
                 std::to_string(p.residentExpertTileReads.value_or(0)) + " read, " +
                 std::to_string(p.residentExpertTileHits.value_or(0)) + " resident";
    }
    lines.push_back(std::move(tiles));
    if (p.byteAccountingReported) {
        const ByteAccounting& bytes = p.telemetry.bytes;
        lines.push_back("payload read " + formatByteCount(bytes.totalBytesRead) + "; deterministic " +
                        formatByteCount(bytes.deterministicBytesRead.value_or(0)) + "; expert " +
                        formatByteCount(bytes.expertBytesRead.value_or(0)));
    }
    lines.push_back("inference " + p.inferenceRepository + "@" + p.inferenceRevision);
    std::string thermal = "thermal ";
    for (std::size_t i = 0; i < p.thermalTrail.size(); ++i) {
        if (i > 0) thermal += " -> ";
        thermal += std::string(rawValue(p.thermalTrail[i].state));
    }
    lines.push_back(std::move(thermal));
    lines.push_back("teardown: workload released before terminal event");
    return lines;
}

}  // namespace corvane
