/*
 * Turns a finished pin plan into display texts, all within the constructor. It first derives the
 * layer and per-token totals, then fills the labels from them, and adds warnings last, so their
 * order is fixed. Optional texts stay unset when the plan lacks the values behind them. Memory
 * sizes are shown in GiB and per-token reads in decimal GB.
 */
#include "runs/memory/MemoryDialSummary.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/text/NumberText.hpp"
#include "runs/memory/ByteArithmetic.hpp"
#include "runs/memory/MemoryDialError.hpp"

namespace corvane {

namespace {

constexpr double gibibyte = 1073741824.0;
constexpr double gigabyte = 1e9;

// Signed overflow is undefined in C++, so the builtin detects it. Only two values of the same sign
// can overflow, which is why the sign of a alone picks the limit: the maximum plus 1 stays the
// maximum.
std::int64_t saturatingSigned(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

bool usableSeconds(const std::optional<double>& seconds) { return seconds && std::isfinite(*seconds) && *seconds >= 0; }

}  // namespace

std::string MemoryDialSummary::gibibytesText(std::uint64_t count) {
    const double quotient = static_cast<double>(count) / gibibyte;
    // The number of decimals is chosen from the unrounded quotient, so 9.999 still gets two and
    // does not switch to the one-decimal form.
    const int digits = quotient >= 100.0 ? 0 : (quotient >= 10.0 ? 1 : 2);
    return fixedText(quotient, digits);
}

std::string MemoryDialSummary::budgetText(std::uint64_t count) {
    // The mask keeps the low 30 bits, which are zero just for whole GiB. 8589934592 bytes give \"8
    // GiB\" by an integer shift, without passing through a double.
    if ((count & ((std::uint64_t{1} << 30) - 1)) == 0) return std::to_string(count >> 30) + " GiB";
    return gibibytesText(count) + " GiB";
}

MemoryDialSummary::MemoryDialSummary(const PinPlan& plan) {
    const std::uint64_t floorTotal = plan.floor.totalBytes();
    const auto pinnedCount = static_cast<std::int64_t>(plan.pinnedLayers.size());
    const std::int64_t streamedCount = saturatingSigned(plan.projectedStagedLayerCount, plan.projectedInlineLayerCount);
    const std::int64_t layerTotal = saturatingSigned(pinnedCount, streamedCount);
    const std::uint64_t saved = plan.projectedBytesPerTokenSaved;
    const std::uint64_t read = plan.projectedBytesPerTokenRead;
    const std::uint64_t perTokenTotal = bytes::saturatingAdd(saved, read);

    budgetLabel = budgetText(plan.budgetBytes);
    headline = pinnedCount > 0
                   ? std::to_string(pinnedCount) + " of " + std::to_string(layerTotal) + " layers held in RAM"
                   : "no layers held in RAM \u2014 " + std::to_string(layerTotal) + " stream";
    pinnedLayerRanges = plan.pinnedLayerRanges();
    residencyLabel = gibibytesText(plan.pinnedBytes) + " GiB pinned";
    if (plan.expertHotSetBytes != 0) residencyLabel += " + " + gibibytesText(plan.expertHotSetBytes) + " GiB experts";
    residencyLabel += " + " + gibibytesText(floorTotal) + " GiB floor";
    // The earlier cost is rebuilt as saved plus read. With 3e9 bytes saved and 5e9 read, the text
    // says 5.0 GB, was 8.0 GB, and savedFraction is 0.375.
    perTokenLabel = fixedText(static_cast<double>(read) / gigabyte, 1) + " GB read per token, was " +
                    fixedText(static_cast<double>(perTokenTotal) / gigabyte, 1) + " GB";
    savedFraction = bytes::ratio(saved, perTokenTotal);

    if (usableSeconds(plan.projectedTokenSeconds) && plan.calibrationLabel) {
        // Without a usable baseline the projected time stands in for it, so the text shows the
        // same number twice and claims no gain.
        const double baseline =
            usableSeconds(plan.baselineTokenSeconds) ? *plan.baselineTokenSeconds : *plan.projectedTokenSeconds;
        tokenSecondsLabel = "\u2248" + fixedText(*plan.projectedTokenSeconds, 1) + " s/token (" +
                            *plan.calibrationLabel + ", baseline " + fixedText(baseline, 1) + " s)";
    }
    readAheadLabel = streamedCount != 0 ? "read-ahead: " + std::to_string(plan.projectedStagedLayerCount) + " of " +
                                              std::to_string(streamedCount) + " streamed layers staged"
                                        : "read-ahead: nothing streams";
    // The strict comparison keeps the unsigned difference from wrapping and avoids a step of zero.
    // nextStepBudgetBytes is copied below without this test, so it can be set while the label is
    // not.
    if (plan.nextPinBudgetBytes && plan.nextPinUnit && *plan.nextPinBudgetBytes > plan.budgetBytes) {
        nextStepLabel = "+" + gibibytesText(*plan.nextPinBudgetBytes - plan.budgetBytes) + " GiB pins " +
                        plan.nextPinUnit->summaryText();
    }
    nextStepBudgetBytes = plan.nextPinBudgetBytes;
    floorLabel = gibibytesText(floorTotal) + " GiB minimum \u2014 widest layer widened + expert pool + working reserve";

    if (plan.pinnedLayers.empty() && !plan.pinnedGlobals && !plan.expertHotSet) {
        std::string warning =
            "nothing fits above the floor: " + groupedDecimalText(plan.unusedBudgetBytes) + " B of headroom";
        if (plan.nextPinBudgetBytes) {
            warning +=
                ", and the first pin needs a declared budget of " + groupedDecimalText(*plan.nextPinBudgetBytes) + " B";
        }
        warnings.push_back(std::move(warning));
    }
    // At most three refused pairs are spelled out and the rest become one count: five refusals
    // give three lines and \"and 2 more\".
    for (std::size_t i = 0; i < plan.refusedPairs.size() && i < 3; ++i) {
        const auto& pair = plan.refusedPairs[i];
        const std::int64_t headroom = pair.headroomBytes();
        // The magnitude of a negative 64-bit value, the minimum included.
        const std::uint64_t shortfall = headroom < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(headroom)
                                                     : static_cast<std::uint64_t>(headroom);
        warnings.push_back("layer " + std::to_string(pair.residentLayer) + " read-ahead pair refused (needs " +
                           groupedDecimalText(shortfall) + " B more)");
    }
    if (plan.refusedPairs.size() >= 4) {
        warnings.push_back("and " + std::to_string(plan.refusedPairs.size() - 3) + " more refused read-ahead pairs");
    }
    if (!plan.perTokenBucketsBalance()) warnings.push_back("per-token byte buckets do not sum to the measured total");
}

}  // namespace corvane
