/*
 * Formats a run document's figures as short lines for people to read. The functions keep no state
 * and return new strings, except for lastPassPhaseMetrics, which points into the document it is
 * given.
 */
#include "runners/documents/DecodeRunSummaryText.hpp"

#include <cstdio>

#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

std::string oneDecimalSummary(double value) {
    // snprintf cuts a longer number to fit the buffer instead of running past it.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Only 1 is singular, so a count of 0 reads "0 tokens".
std::string pluralSummary(std::int64_t count) { return count == 1 ? "" : "s"; }

}  // namespace

std::string decodeRunHeadline(std::string_view family, const DecodeRunDocument& p) {
    const auto generated = static_cast<std::int64_t>(p.generatedTokenIDs.size());
    const std::string peak = formatByteCount(p.telemetry.peakFootprintBytes);
    // The plural follows the requested count here, not the generated one: 1 of 8 gives "stopped
    // after 1 of 8 tokens".
    if (p.outcome == "cancelled") {
        return std::string(family) + " stopped after " + std::to_string(generated) + " of " +
               std::to_string(p.requestedNewTokens) + " token" + pluralSummary(p.requestedNewTokens) + ", " +
               oneDecimalSummary(p.wallSeconds) + " s, peak " + peak;
    }
    return std::to_string(generated) + " " + std::string(family) + " token" + pluralSummary(generated) + " in " +
           oneDecimalSummary(p.wallSeconds) + " s, peak " + peak;
}

std::string decodeRunSourceLine(const PhasedRunDocument& p) {
    return "source " + p.sourceRepository + "@" + p.sourceRevision;
}

// Prefers the newest decode pass, falls back to the prefill and gives null when there is neither.
// The pointer is valid only while the document lives and its metrics are unchanged.
const DeepSeekV4PhaseMetrics* lastPassPhaseMetrics(const PhasedRunDocument& p) {
    if (!p.decodePhaseMetrics.empty()) return &p.decodePhaseMetrics.back();
    return p.prefillPhaseMetrics ? &*p.prefillPhaseMetrics : nullptr;
}

std::string decodeRunPayloadLine(const ByteAccounting& bytes) {
    // An absent deterministic or expert count is shown as zero bytes, just like a measured zero.
    return "payload read " + formatByteCount(bytes.totalBytesRead) + "; deterministic " +
           formatByteCount(bytes.deterministicBytesRead.value_or(0)) + "; expert " +
           formatByteCount(bytes.expertBytesRead.value_or(0));
}

std::string decodeRunThermalLine(const std::vector<ThermalTransition>& trail) {
    std::string thermal = "thermal ";
    for (std::size_t i = 0; i < trail.size(); ++i) {
        // The arrow goes before every state but the first, so one state prints without an arrow
        // and an empty trail leaves just the prefix.
        if (i > 0) thermal += " -> ";
        thermal += std::string(rawValue(trail[i].state));
    }
    return thermal;
}

}  // namespace corvane
