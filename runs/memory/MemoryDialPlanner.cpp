/*
 * Ranks the units that could stay in memory by bytes saved per resident byte, then spends on them,
 * in that order, what the budget leaves above the working-set floor. candidates builds the sorted
 * list that plan, pinBoundaries and fullResidencyBudget all use, so ranks agree between them. plan
 * hands the list to fill, splits the layers left unpinned into staged and inline, and asks nextPin
 * for a larger budget. A refused hot set makes plan throw, while the two budget queries catch the
 * error and return a reduced answer.
 */
#include "runs/memory/MemoryDialPlanner.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "runs/memory/ByteArithmetic.hpp"

namespace corvane::MemoryDialPlanner {

namespace {

// A layer's order key is its index, so on equal ratios these two values put the globals bundle
// behind the layers and the hot set last.
constexpr std::int64_t globalsOrderKey = std::numeric_limits<std::int64_t>::max() - 1;
constexpr std::int64_t hotSetOrderKey = std::numeric_limits<std::int64_t>::max();

// False for an empty or all-blank label. The lambda takes unsigned char because std::isspace is
// undefined for a negative char, which a UTF-8 byte can be.
bool hasVisibleText(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

// The sort in candidates and the ratio recorded by fill both come from here, so a decision shows
// the number that set its rank. candidates leaves out units with zero resident bytes, so the
// divisor is not zero for its list.
double candidateRatioMemoryDialPlanner(const Candidate& candidate) {
    return bytes::ratio(candidate.savedBytesPerToken, candidate.residentBytes);
}

}  // namespace

std::vector<Candidate> candidates(const ArtifactCensus& census, const ExpertHotSetOption& hotSet) {
    std::vector<Candidate> result;
    const auto& stored = census.layerStoredBytes();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // A layer that stores nothing gets no candidate, but i still advances, so order keys stay
        // true layer numbers. A layer saves per token as many bytes as it holds, hence layers tie
        // on ratio and line up by index.
        if (stored[i] == 0) continue;
        result.push_back({PinUnit::deterministicLayer(static_cast<std::int64_t>(i)), static_cast<std::int64_t>(i),
                          stored[i], stored[i]});
    }
    if (census.globalsStoredBytes() != 0) {
        result.push_back({PinUnit::globalsBundle(), globalsOrderKey, census.globalsStoredBytes(),
                          census.globalsBytesReadPerToken()});
    }
    if (const auto* measured = std::get_if<ExpertHotSetOption::Measured>(&hotSet.value)) {
        const std::int64_t k = measured->expertsPerLayer;
        // A NaN hit rate fails the > 0.0 test. A measured hot set that breaks one of these rules
        // is refused with an error, not silently dropped.
        const bool justified = hasVisibleText(measured->traceLabel) && measured->hitRate > 0.0 &&
                               measured->hitRate <= 1.0 && k >= 1 && census.expertsPerLayer() >= k;
        if (!justified) throw MemoryDialError(MemoryDialError::ExpertHotSetWithoutMeasuredTrace{k});
        const std::uint64_t resident = bytes::mulOrRefuse(
            bytes::mulOrRefuse(static_cast<std::uint64_t>(k), bytes::nonNegative(census.moeLayerCount()),
                               "expert hot-set residency"),
            census.expertStrideBytes(), "expert hot-set residency");
        const std::uint64_t routed = census.routedExpertBytesPerToken();
        // A hit rate of 1.0 keeps the integer untouched, since a double holds every whole number
        // exactly only up to 2^53. Otherwise the product is cut to whole bytes: 1000 routed bytes
        // at 0.25 save 250.
        const std::uint64_t saved =
            measured->hitRate == 1.0
                ? routed
                : bytes::truncatedByteCount(static_cast<double>(routed) * measured->hitRate).value_or(bytes::maxU64);
        if (resident != 0) result.push_back({PinUnit::expertHotSet(k), hotSetOrderKey, resident, saved});
    }
    // std::sort is not stable, so the distinct order keys are what give units with equal ratios a
    // fixed order.
    std::sort(result.begin(), result.end(), [](const Candidate& a, const Candidate& b) {
        const double ra = candidateRatioMemoryDialPlanner(a);
        const double rb = candidateRatioMemoryDialPlanner(b);
        if (ra != rb) return ra > rb;
        return a.orderKey < b.orderKey;
    });
    return result;
}

// One pass that never returns to a skipped unit. With 10 bytes available and units of 6, 5 and 3,
// it takes 6, skips 5 with 4 left, takes 3 and ends with 1 over. The decisions carry ranks 0 and
// 2: a rank is a position in ordered, not in decisions.
Fill fill(const std::vector<Candidate>& ordered, std::uint64_t availableBytes) {
    Fill result;
    std::uint64_t available = availableBytes;
    for (std::size_t r = 0; r < ordered.size(); ++r) {
        const auto& candidate = ordered[r];
        if (available < candidate.residentBytes) continue;
        available -= candidate.residentBytes;
        result.decisions.push_back({candidate.unit, static_cast<std::int64_t>(r), candidate.residentBytes,
                                    candidate.savedBytesPerToken, candidateRatioMemoryDialPlanner(candidate),
                                    available});
    }
    result.remainingBytes = available;
    return result;
}

// Repeats the walk of fill to learn how many bytes each skipped unit lacked, then runs fill on the
// budget raised by each shortfall. pinnedUnitCount must be the number of decisions fill gives for
// this same budget; a trial with more decisions then has to contain a unit that is not pinned now.
std::optional<NextPin> nextPin(const std::vector<Candidate>& ordered, std::uint64_t floorTotalBytes,
                               std::uint64_t budgetBytes, std::size_t pinnedUnitCount) {
    if (pinnedUnitCount >= ordered.size() || budgetBytes < floorTotalBytes) return std::nullopt;
    std::vector<bool> pinnedNow(ordered.size(), false);
    // The set merges equal shortfalls and yields them in ascending order, so the first trial that
    // qualifies is the cheapest one tried.
    std::set<std::uint64_t> shortfalls;
    std::uint64_t available = budgetBytes - floorTotalBytes;
    for (std::size_t r = 0; r < ordered.size(); ++r) {
        if (available >= ordered[r].residentBytes) {
            available -= ordered[r].residentBytes;
            pinnedNow[r] = true;
        } else {
            shortfalls.insert(ordered[r].residentBytes - available);
        }
    }
    for (const auto shortfall : shortfalls) {
        const auto trial = bytes::checkedAdd(budgetBytes, shortfall);
        if (!trial) continue;
        const Fill trialFill = fill(ordered, *trial - floorTotalBytes);
        // A larger budget can swap units instead of adding one. With 10 bytes available and units
        // of 6, 5 and 3, the shortfall is 1, but 11 bytes take 6 and 5 and leave nothing for 3:
        // still two units, so this trial is passed over.
        if (trialFill.decisions.size() <= pinnedUnitCount) continue;
        for (const auto& decision : trialFill.decisions) {
            if (!pinnedNow[static_cast<std::size_t>(decision.rank)]) return NextPin{*trial, decision.unit};
        }
    }
    return std::nullopt;
}

PinPlan plan(std::uint64_t budgetBytes, const ArtifactCensus& census, const WorkingSetFloor& floor,
             ReadAheadOption readAhead, const ExpertHotSetOption& hotSet,
             const std::optional<LinkCalibration>& calibration, std::int64_t requestedMaximumNewTokens) {
    using E = MemoryDialError;
    // The checks run first because later arithmetic relies on them: a limit of at least 1 keeps
    // requestedMaximumNewTokens - 1 from going negative before its cast, and a budget not below
    // the floor keeps budgetBytes - floorTotal from wrapping.
    if (requestedMaximumNewTokens < 1) throw E(E::InvalidMaximumNewTokens{requestedMaximumNewTokens});
    const auto floorTotalChecked = floor.checkedTotalBytes();
    if (!floorTotalChecked) throwUnrepresentable("working-set floor");
    const std::uint64_t floorTotal = *floorTotalChecked;
    if (budgetBytes < floorTotal) {
        throw E(E::BudgetBelowWorkingFloor{budgetBytes, floorTotal, floorTotal - budgetBytes,
                                           floor.widestResidentLayerBytes, floor.expertPoolBytes,
                                           floor.workingReserveBytes});
    }
    const auto ordered = candidates(census, hotSet);
    const Fill filled = fill(ordered, budgetBytes - floorTotal);

    PinPlan result;
    std::set<std::int64_t> pinnedIndices;
    for (const auto& decision : filled.decisions) {
        if (const auto* layer = decision.unit.as<PinUnit::DeterministicLayer>()) {
            result.pinnedLayers.push_back(decision);
            pinnedIndices.insert(layer->index);
        } else if (decision.unit.as<PinUnit::GlobalsBundle>()) {
            result.pinnedGlobals = decision;
        } else if (decision.unit.as<PinUnit::ExpertHotSet>()) {
            result.expertHotSet = decision;
        }
    }

    std::uint64_t pinnedLayerBytes = 0;
    for (const auto& decision : result.pinnedLayers) {
        pinnedLayerBytes = bytes::addOrRefuse(pinnedLayerBytes, decision.residentBytes, "pinned residency");
    }
    const std::uint64_t pinnedBytes =
        result.pinnedGlobals
            ? bytes::addOrRefuse(pinnedLayerBytes, result.pinnedGlobals->residentBytes, "pinned residency")
            : pinnedLayerBytes;
    const std::uint64_t expertHotSetBytes = result.expertHotSet ? result.expertHotSet->residentBytes : 0;
    // One pass is taken off because it fills the pinned layers. 100 pinned bytes and a limit of 5
    // tokens give 400 bytes served; a limit of 1 gives 0.
    const std::uint64_t servedAtLimit =
        bytes::mulOrRefuse(pinnedLayerBytes, static_cast<std::uint64_t>(requestedMaximumNewTokens - 1),
                           "pinned-layer bytes served at the response limit");
    std::uint64_t savedPerToken = 0;
    for (const auto& decision : filled.decisions) {
        savedPerToken =
            bytes::addOrRefuse(savedPerToken, decision.bytesSavedPerToken, "projected bytes saved per token");
    }
    // Bytes that stay taken while a read-ahead pair is in memory. The floor's widest layer is left
    // out, since each pair brings the resident size of its own layer.
    std::uint64_t reserve = bytes::addOrRefuse(floor.expertPoolBytes, floor.workingReserveBytes, "read-ahead reserve");
    reserve = bytes::addOrRefuse(reserve, pinnedBytes, "read-ahead reserve");
    reserve = bytes::addOrRefuse(reserve, expertHotSetBytes, "read-ahead reserve");

    const auto& stored = census.layerStoredBytes();
    const auto& resident = census.layerResidentBytes();
    std::int64_t stagedCount = 0;
    std::int64_t inlineCount = 0;
    std::uint64_t stagedBytes = 0;
    std::uint64_t inlineBytes = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (pinnedIndices.count(static_cast<std::int64_t>(i))) continue;
        bool staged = false;
        // Layer 0 has no predecessor to pair with, so it is inline unless pinned. For the others,
        // the resident size of layer i - 1 and the stored size of layer i are tested together; a
        // pair that does not fit moves layer i to the inline bucket.
        if (readAhead == ReadAheadOption::depthOne && i > 0) {
            const ReadAheadPairSchedule::Decision pair(static_cast<std::int64_t>(i - 1), resident[i - 1],
                                                       static_cast<std::int64_t>(i), stored[i], reserve, budgetBytes);
            staged = pair.fits();
            if (!staged) result.refusedPairs.push_back(pair);
        }
        if (staged) {
            ++stagedCount;
            stagedBytes = bytes::addOrRefuse(stagedBytes, stored[i], "streamed deterministic bytes per token");
        } else {
            ++inlineCount;
            inlineBytes = bytes::addOrRefuse(inlineBytes, stored[i], "streamed deterministic bytes per token");
        }
    }
    if (!result.pinnedGlobals) {
        inlineBytes = bytes::addOrRefuse(inlineBytes, census.globalsBytesReadPerToken(), "inline bytes per token");
    }
    const std::uint64_t routed = census.routedExpertBytesPerToken();
    // candidates may record a saving above the routed bytes when the product has no byte count,
    // and min keeps the subtraction below from wrapping.
    const std::uint64_t hotSetSaving =
        result.expertHotSet ? std::min(result.expertHotSet->bytesSavedPerToken, routed) : 0;
    inlineBytes = bytes::addOrRefuse(inlineBytes, routed - hotSetSaving, "inline bytes per token");
    inlineBytes =
        bytes::addOrRefuse(inlineBytes, census.unattributedDeterministicBytesPerToken(), "inline bytes per token");

    if (calibration && calibration->isUsable()) {
        const double seconds =
            (calibration->computeSeconds + calibration->inlineSecondsPerByte * static_cast<double>(inlineBytes)) +
            calibration->stagedSecondsPerByte * static_cast<double>(stagedBytes);
        // A negative or non-finite result leaves the projection and its label unset together, so
        // the plan carries no label without a time.
        if (std::isfinite(seconds) && seconds >= 0.0) {
            result.projectedTokenSeconds = seconds;
            result.calibrationLabel = calibration->label;
            result.baselineTokenSeconds = calibration->baselineTokenSeconds;
        }
    }

    const auto next = nextPin(ordered, floorTotal, budgetBytes, filled.decisions.size());
    // fill started from budgetBytes - floorTotal, so this peak plus unusedBudgetBytes equals
    // budgetBytes and the peak cannot exceed the budget.
    std::uint64_t peak = bytes::addOrRefuse(floorTotal, pinnedBytes, "projected peak residency");
    peak = bytes::addOrRefuse(peak, expertHotSetBytes, "projected peak residency");
    const std::uint64_t measuredTotal = census.totalMeasuredBytesPerToken();

    result.budgetBytes = budgetBytes;
    result.floor = floor;
    result.layerTableSHA256 = layerCensusDigest(stored, resident);
    result.layerCount = static_cast<std::int64_t>(stored.size());
    result.readAheadDepth = readAhead == ReadAheadOption::depthOne ? 1 : 0;
    result.requestedMaximumNewTokens = requestedMaximumNewTokens;
    result.projectedFirstPassPinnedLayerFillBytes = pinnedLayerBytes;
    result.projectedPinnedLayerBytesServedAtTokenLimit = servedAtLimit;
    result.pinnedBytes = pinnedBytes;
    result.expertHotSetBytes = expertHotSetBytes;
    result.unusedBudgetBytes = filled.remainingBytes;
    if (next) {
        result.nextPinBudgetBytes = next->budgetBytes;
        result.nextPinUnit = next->unit;
    }
    result.readAheadReserveBytes = reserve;
    result.projectedStagedLayerCount = stagedCount;
    result.projectedInlineLayerCount = inlineCount;
    result.projectedRefusedPairCount = static_cast<std::int64_t>(result.refusedPairs.size());
    result.projectedBytesPerTokenSaved = savedPerToken;
    result.projectedBytesPerTokenRead = measuredTotal - std::min(savedPerToken, measuredTotal);
    result.pinnedBytesPerToken = savedPerToken;
    result.stagedBytesPerToken = stagedBytes;
    result.inlineBytesPerToken = inlineBytes;
    result.projectedPeakBytes = peak;
    return result;
}

std::vector<std::uint64_t> pinBoundaries(const ArtifactCensus& census, const WorkingSetFloor& floor,
                                         const ExpertHotSetOption& hotSet, bool includeExperts) {
    std::vector<std::uint64_t> boundaries{floor.totalBytes()};
    std::vector<Candidate> ordered;
    try {
        ordered = candidates(census, hotSet);
    } catch (const MemoryDialError&) {
        return boundaries;
    }
    std::uint64_t running = boundaries.front();
    for (const auto& candidate : ordered) {
        // Stopping here, instead of skipping the unit, keeps each entry the sum of an unbroken run
        // from rank 0. A floor of 10 with units of 4 and 3 gives 10, 14 and 17.
        if (!includeExperts && candidate.unit.isExpertUnit()) break;
        const auto next = bytes::checkedAdd(running, candidate.residentBytes);
        if (!next) break;
        running = *next;
        boundaries.push_back(running);
    }
    return boundaries;
}

// Sums the floor and every candidate, not the experts alone. The order of the tests decides the
// answer: a hot set that candidates refuses or leaves out counts as NoExpertRungs, and only an
// accepted one is compared with the census, so 6 experts offered of 8 gives NotEveryExpertOffered.
FullExpertResidency fullResidencyBudget(const ArtifactCensus& census, const WorkingSetFloor& floor,
                                        const ExpertHotSetOption& hotSet) {
    const auto* measured = std::get_if<ExpertHotSetOption::Measured>(&hotSet.value);
    if (!measured || census.moeLayerCount() <= 0) return {FullExpertResidency::NoExpertRungs{}};
    std::vector<Candidate> ordered;
    try {
        ordered = candidates(census, hotSet);
    } catch (const MemoryDialError&) {
        return {FullExpertResidency::NoExpertRungs{}};
    }
    if (std::none_of(ordered.begin(), ordered.end(), [](const Candidate& c) { return c.unit.isExpertUnit(); })) {
        return {FullExpertResidency::NoExpertRungs{}};
    }
    if (measured->expertsPerLayer != census.expertsPerLayer()) return {FullExpertResidency::NotEveryExpertOffered{}};
    std::uint64_t total = 0;
    for (const auto& candidate : ordered) {
        const auto next = bytes::checkedAdd(total, candidate.residentBytes);
        if (!next) return {FullExpertResidency::Unrepresentable{}};
        total = *next;
    }
    const auto withFloor = bytes::checkedAdd(total, floor.totalBytes());
    if (!withFloor) return {FullExpertResidency::Unrepresentable{}};
    return {FullExpertResidency::Reachable{*withFloor}};
}

}  // namespace corvane::MemoryDialPlanner
