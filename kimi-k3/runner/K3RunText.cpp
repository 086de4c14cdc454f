/*
 * Builds the text a run shows from plain fact structs: one progress detail per layer, one headline
 * for the outcome and a list of detail lines under it. The functions read only their arguments and
 * share no state, so they may be called in any order and from any thread.
 */
#include "kimi-k3/runner/K3RunText.hpp"

#include "platform/text/NumberText.hpp"
#include "runners/documents/DecodeRunSummaryText.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

// `layerIndex` counts from zero and is shown from one: index 0 of 93 reads "layer 1/93".
std::string k3LayerDetail(std::int64_t layerIndex, std::int64_t layerCount, double seconds) {
    return "layer " + std::to_string(layerIndex + 1) + "/" + std::to_string(layerCount) + " \u2014 " +
           fixedText(seconds, 2) + " s";
}

std::string k3Headline(const K3HeadlineFacts& facts) {
    std::string headline;
    const std::string peak = formatByteCount(facts.peakFootprintBytes);
    // Cancellation is tested before the tokens, so a run stopped after 3 of 16 shows that count
    // and not the three ids. The plural follows the maximum: "1 of 16 tokens", but "0 of 1 token".
    if (facts.cancelled) {
        headline = "cancelled after " + std::to_string(facts.tokenIDs.size()) + " of " +
                   std::to_string(facts.maximumNewTokens) + " token" + (facts.maximumNewTokens == 1 ? "" : "s") + ", " +
                   fixedText(facts.wallSeconds, 1) + " s, peak " + peak;
    } else if (!facts.tokenIDs.empty()) {
        std::string ids;
        for (std::size_t i = 0; i < facts.tokenIDs.size(); ++i) {
            if (i > 0) ids += ", ";
            ids += std::to_string(facts.tokenIDs[i]);
        }
        headline = "token" + std::string(facts.tokenIDs.size() == 1 ? "" : "s") + " " + ids + " in " +
                   fixedText(facts.wallSeconds, 1) + " s, peak " + peak;
    } else {
        headline = "no token";
    }
    // Applies to all three outcomes, so even "no token", which shows no peak, can carry the
    // suffix. The comparison is strict: a peak equal to the budget is not over it.
    if (facts.declaredBudgetBytes < facts.peakFootprintBytes) headline += ", OVER BUDGET";
    return headline;
}

std::vector<std::string> k3SummaryLines(const K3SummaryLineFacts& facts) {
    std::vector<std::string> lines;
    lines.push_back("read " + formatByteCount(facts.bytes.deterministicBytesRead.value_or(0)) + " deterministic + " +
                    formatByteCount(facts.bytes.expertBytesRead.value_or(0)) + " expert");
    // The pool budget is signed. Clamping at zero before the cast keeps a value such as -1 from
    // showing as nearly 2^64 bytes.
    lines.push_back(
        "expert pool " +
        formatByteCount(static_cast<std::uint64_t>(std::max<std::int64_t>(facts.expertPoolBudgetBytes, 0))) +
        ", MLX peak " + formatByteCount(facts.mlxPeakBytes));
    if (facts.logitsDigest) lines.push_back("logits sha256 " + *facts.logitsDigest);
    lines.push_back(decodeRunThermalLine(facts.thermalTrail));
    lines.push_back("teardown: readers closed, " + std::to_string(facts.outstandingStagedBytes) +
                    " B staged outstanding");
    if (facts.coding) {
        const auto& totals = facts.coding->totals;
        lines.push_back("coded container: " + formatByteCount(totals.storedBytesRead) + " read for " +
                        formatByteCount(totals.decodedBytes) + " decoded, " + fixedText(totals.decodeWorkerSeconds, 1) +
                        " s decode worker time");
    }
    if (facts.nonFiniteLogits > 0) lines.push_back(std::to_string(facts.nonFiniteLogits) + " NON-FINITE LOGITS");
    return lines;
}

}  // namespace corvane
