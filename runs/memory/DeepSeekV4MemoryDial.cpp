/*
 * Splits a memory budget between a fixed working-set floor and units worth keeping resident:
 * layers, the output head and routed-expert parts. A checked census feeds an ordered candidate
 * list, a greedy fill takes what fits, and plan turns the decisions into residency, peak and
 * per-token read figures. The boundary list and the full-residency answer walk the same
 * candidates, so their order and costs must stay in step with the fill. Sums that decide something
 * are checked for overflow, while figures that are only reported may saturate.
 */
#include "runs/memory/DeepSeekV4MemoryDial.hpp"

#include <algorithm>
#include <set>

#include "runs/memory/ArtifactCensus.hpp"
#include "runs/memory/ByteArithmetic.hpp"
#include "runs/memory/MemoryDialError.hpp"

namespace corvane::DeepSeekV4MemoryDial {

namespace {

std::uint64_t saturatingTotal(const std::vector<std::uint64_t>& values) {
    std::uint64_t sum = 0;
    for (const auto value : values) sum = bytes::saturatingAdd(sum, value);
    return sum;
}

std::string partName(const RoutedExpertPart& part) {
    return "layer " + std::to_string(part.layer) + " projection " + std::to_string(part.projection);
}

[[noreturn]] void refusePart(std::string reason) {
    throw MemoryDialError(MemoryDialError::RoutedExpertPartRefused{std::move(reason)});
}

// Bytes of reading saved for each byte held. This is the value used for sorting and also the one
// recorded in each decision.
double candidateRatio(const Candidate& candidate) {
    return bytes::ratio(candidate.readBytesPerToken, candidate.residentBytes);
}

// Best ratio first, then the lower order key, so equal ratios give the same plan on each run. The
// stable sort leaves candidates with equal ratio and key in the order they were added.
void sortByRatio(std::vector<Candidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        const double ra = candidateRatio(a);
        const double rb = candidateRatio(b);
        if (ra != rb) return ra > rb;
        return a.orderKey < b.orderKey;
    });
}

}  // namespace

std::uint64_t Globals::readBytesPerToken() const {
    return bytes::saturatingAdd(headReadBytesPerToken, embeddingReadBytesPerToken);
}

double Globals::headSavedPerResidentByte() const { return bytes::ratio(headReadBytesPerToken, headResidentBytes); }

// Fills the fields by position, the given reads second and zero elsewhere, so the values must
// follow the declaration order of Globals.
Globals Globals::streamed(std::uint64_t headReadBytesPerToken) { return {0, headReadBytesPerToken, 0, 0}; }

double RoutedExpertPart::savedPerResidentByte() const { return bytes::ratio(readBytesPerToken, residentBytes); }

// The checks run from the layer tables to the head, the token total and then the expert parts.
// Later code subtracts and indexes on the strength of them, for instance when plan takes the
// experts' savings from the census's expert bytes.
Census::Census(std::vector<std::uint64_t> layerReadBytes, std::vector<std::uint64_t> layerResidentBytes,
               Globals globals, std::uint64_t expertBytesPerToken, std::vector<RoutedExpertPart> routedExpertParts)
    : layerReadBytes_(std::move(layerReadBytes)),
      layerResidentBytes_(std::move(layerResidentBytes)),
      globals_(globals),
      expertBytesPerToken_(expertBytesPerToken),
      routedExpertParts_(std::move(routedExpertParts)) {
    using E = MemoryDialError;
    if (layerReadBytes_.empty()) throw E(E::LayerTableEmpty{});
    if (layerReadBytes_.size() != layerResidentBytes_.size()) {
        throw E(E::LayerTableRagged{static_cast<std::int64_t>(layerReadBytes_.size()),
                                    static_cast<std::int64_t>(layerResidentBytes_.size())});
    }
    for (std::size_t i = 0; i < layerReadBytes_.size(); ++i) {
        if (layerResidentBytes_[i] < layerReadBytes_[i]) {
            throw E(
                E::ResidentSmallerThanStored{static_cast<std::int64_t>(i), layerReadBytes_[i], layerResidentBytes_[i]});
        }
    }
    // A head residency of 0 means that the head is not offered for pinning, so there is nothing to
    // compare its reads with.
    if (globals_.headResidentBytes != 0 && globals_.headResidentBytes < globals_.headReadBytesPerToken) {
        throw E(E::GlobalUnitResidentSmallerThanRead{"output head", globals_.headReadBytesPerToken,
                                                     globals_.headResidentBytes});
    }
    constexpr const char* perToken = "V4 census bytes per token";
    std::uint64_t layers = 0;
    for (const auto value : layerReadBytes_) layers = bytes::addOrRefuse(layers, value, perToken);
    const std::uint64_t globalsRead =
        bytes::addOrRefuse(globals_.headReadBytesPerToken, globals_.embeddingReadBytesPerToken, perToken);
    // The sum itself is dropped; it is formed only to refuse a census whose total does not fit in
    // 64 bits. totalBytesPerToken therefore does not saturate for a census that was accepted.
    bytes::addOrRefuse(bytes::addOrRefuse(layers, globalsRead, perToken), expertBytesPerToken_, perToken);

    const auto layerCount = static_cast<std::int64_t>(layerReadBytes_.size());
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    std::uint64_t partReads = 0;
    for (const auto& part : routedExpertParts_) {
        // The layer bound also keeps the sort key in candidates, 16 times the layer plus a small
        // number, within the signed range.
        if (part.layer < 0 || part.layer >= layerCount || part.projection < 0) {
            refusePart(partName(part) + " is not in a " + std::to_string(layerCount) + "-layer census");
        }
        // A repeated layer and projection pair would count the same bytes twice in both savings
        // and residency.
        if (!seen.insert({part.layer, part.projection}).second) refusePart(partName(part) + " is named twice");
        // A part must save something and may not save more than it holds. Together these also rule
        // out a part with no resident bytes, since 1 or more is greater than 0.
        if (part.readBytesPerToken == 0 || part.readBytesPerToken > part.residentBytes) {
            refusePart(partName(part) + " holds " + std::to_string(part.residentBytes) + " B to save " +
                       std::to_string(part.readBytesPerToken) + " B a pass");
        }
        partReads = bytes::addOrRefuse(partReads, part.readBytesPerToken, "routed-expert part reads per token");
    }
    // The parts may cover less than the census's expert bytes, and the remainder is then read on
    // each pass. Covering more would let a plan save bytes that are not read at all.
    if (partReads > expertBytesPerToken_) {
        refusePart("the parts read " + std::to_string(partReads) + " B a pass, more than the census's " +
                   std::to_string(expertBytesPerToken_) + " B of routed experts");
    }
    // Again summed only for the refusal, so routedExpertResidentBytes is exact for an accepted
    // census.
    std::uint64_t partResidency = 0;
    for (const auto& part : routedExpertParts_) {
        partResidency = bytes::addOrRefuse(partResidency, part.residentBytes, "routed-expert residency");
    }
}

// A census without expert parts and without a pinnable head: its candidates are layers only, and
// the globals and expert bytes stay in the inline reads.
Census::Census(std::vector<std::uint64_t> layerReadBytes, std::vector<std::uint64_t> layerResidentBytes,
               std::uint64_t globalsReadBytesPerToken, std::uint64_t expertBytesPerToken)
    : Census(std::move(layerReadBytes), std::move(layerResidentBytes), Globals::streamed(globalsReadBytesPerToken),
             expertBytesPerToken, {}) {}

std::uint64_t Census::layerReadBytesTotal() const { return saturatingTotal(layerReadBytes_); }

std::uint64_t Census::globalsReadBytesPerToken() const { return globals_.readBytesPerToken(); }

std::uint64_t Census::routedExpertResidentBytes() const {
    std::uint64_t sum = 0;
    for (const auto& part : routedExpertParts_) sum = bytes::saturatingAdd(sum, part.residentBytes);
    return sum;
}

std::uint64_t Census::totalBytesPerToken() const {
    return bytes::saturatingAdd(bytes::saturatingAdd(layerReadBytesTotal(), globalsReadBytesPerToken()),
                                expertBytesPerToken_);
}

// Uses the same digest as ArtifactCensus, with read bytes in the place of stored bytes, so equal
// tables give equal digests in both.
std::string Census::layerTableSHA256() const {
    return MemoryDialPlanner::layerCensusDigest(layerReadBytes_, layerResidentBytes_);
}

// Builds the order in which units are offered: layers by ratio, then the head, then expert parts
// by ratio. Each group is sorted on its own, so an expert part with a better ratio still waits
// behind the layers and the head.
std::vector<Candidate> candidates(const Census& census, std::uint64_t transient) {
    using Rung = Candidate::Rung;
    std::vector<Candidate> layers;
    const auto& read = census.layerReadBytes();
    const auto& resident = census.layerResidentBytes();
    for (std::size_t i = 0; i < read.size(); ++i) {
        // A layer with no reads saves nothing when pinned, and dividing by no resident bytes has
        // no meaning.
        if (read[i] == 0 || resident[i] == 0) continue;
        const auto index = static_cast<std::int64_t>(i);
        // A pinned layer costs its resident bytes plus the transient, while its ratio uses the
        // resident bytes alone. With 100 resident and a transient of 20, the cost is 120 and the
        // ratio still divides by 100. The head and expert parts carry no transient.
        layers.push_back({PinUnit::deterministicLayer(index), Rung::deterministicLayer, index, resident[i], read[i],
                          bytes::saturatingAdd(resident[i], transient)});
    }
    sortByRatio(layers);
    const auto& globals = census.globals();
    // Added after the layers are sorted, so its ratio does not move it among them.
    if (globals.headResidentBytes != 0 && globals.headReadBytesPerToken != 0) {
        layers.push_back({PinUnit::outputHead(), Rung::outputHead, 0, globals.headResidentBytes,
                          globals.headReadBytesPerToken, globals.headResidentBytes});
    }
    std::vector<Candidate> experts;
    for (const auto& part : census.routedExpertParts()) {
        // The key stays within range: a checked census holds layers below its layer count.
        const std::int64_t key = 16 * part.layer + std::min<std::int64_t>(part.projection, 15);
        // Layer 3, projection 2 gives key 50. Projections from 15 upwards share a key within their
        // layer and so keep the census order when their ratios are equal.
        experts.push_back({PinUnit::routedExperts(part.layer, part.projection), Rung::routedExperts, key,
                           part.residentBytes, part.readBytesPerToken, part.residentBytes});
    }
    sortByRatio(experts);
    layers.insert(layers.end(), experts.begin(), experts.end());
    return layers;
}

// Greedy in the given order, and a unit that does not fit does not end the walk. With 100
// available and costs 60, 50 and 30, it takes 60, skips 50, takes 30 and leaves 10. The nearest
// miss is then the 50, which lacks 40.
Fill fill(const std::vector<Candidate>& ordered, std::uint64_t availableBytes, std::uint64_t expertCapBytes,
          bool capApplies) {
    struct Taken {
        PinDecision decision;
        Candidate::Rung rung;
        std::int64_t orderKey;
    };
    std::vector<Taken> taken;
    std::vector<std::size_t> skipped;
    std::uint64_t available = availableBytes;
    std::uint64_t spent = 0;
    // The cap stops expert parts only, but it is measured against everything spent so far, layers
    // and head included. The lambda reads `spent` by reference, so the later pass over skipped
    // units sees the final amount.
    const auto withinCap = [&](const Candidate& candidate) {
        if (candidate.rung != Candidate::Rung::routedExperts || !capApplies) return true;
        const auto total = bytes::checkedAdd(spent, candidate.costBytes);
        return total && *total <= expertCapBytes;
    };
    for (std::size_t r = 0; r < ordered.size(); ++r) {
        const auto& candidate = ordered[r];
        if (available < candidate.costBytes || !withinCap(candidate)) {
            skipped.push_back(r);
            continue;
        }
        available -= candidate.costBytes;
        // Cannot overflow: the cost was just found to fit in `available`, so `spent` and
        // `available` together remain equal to availableBytes.
        spent += candidate.costBytes;
        // The second value is the position in the offered order, which survives the regrouping
        // below; the last one is what is left after this pick.
        taken.push_back({{candidate.unit, static_cast<std::int64_t>(r), candidate.residentBytes,
                          candidate.readBytesPerToken, candidateRatio(candidate), available},
                         candidate.rung,
                         candidate.orderKey});
    }
    // Decisions are reported by rung and key, not in the order they were picked, so layers come
    // out by ascending index. This depends on the order of the Rung enumerators.
    std::stable_sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
        if (a.rung != b.rung) return a.rung < b.rung;
        return a.orderKey < b.orderKey;
    });
    Fill result;
    for (auto& t : taken) result.decisions.push_back(t.decision);
    result.remainingBytes = available;
    for (const auto r : skipped) {
        const auto& candidate = ordered[r];
        // A skipped unit that would fit by size was held back by the cap, and more budget does not
        // lift the cap. Leaving it out also keeps the subtraction below from wrapping.
        if (candidate.costBytes <= available || !withinCap(candidate)) continue;
        const std::uint64_t extra = candidate.costBytes - available;
        // Only a strictly smaller shortfall replaces the current one, so on a tie the unit offered
        // earlier stays.
        if (!result.nextPin || extra < result.nextPin->first) result.nextPin = std::pair{extra, candidate.unit};
    }
    return result;
}

// Checks the request and the floor, fills what the budget leaves above the floor, then derives
// every reported figure from the chosen decisions. Sums that cannot be represented throw instead
// of giving a plan with capped numbers.
PinPlan plan(std::uint64_t budgetBytes, const Census& census, const WorkingSetFloor& floor,
             std::int64_t requestedMaximumNewTokens, std::optional<std::uint64_t> residencyCeilingBytes) {
    using E = MemoryDialError;
    // At least one token is required because the served-bytes figure multiplies by the maximum
    // minus one as an unsigned number.
    if (requestedMaximumNewTokens < 1) throw E(E::InvalidMaximumNewTokens{requestedMaximumNewTokens});
    const auto floorTotalChecked = floor.checkedTotalBytes();
    if (!floorTotalChecked) throwUnrepresentable("V4 working-set floor");
    const std::uint64_t floorTotal = *floorTotalChecked;
    // A budget equal to the floor is accepted and pins nothing. This must come before the fill,
    // whose available amount is the budget minus the floor.
    if (budgetBytes < floorTotal) {
        throw E(E::BudgetBelowWorkingFloor{budgetBytes, floorTotal, floorTotal - budgetBytes,
                                           floor.widestResidentLayerBytes, floor.expertPoolBytes,
                                           floor.workingReserveBytes});
    }
    const std::uint64_t transient = floor.transientBytesPerPinnedLayer.value_or(0);
    const auto ordered = candidates(census, transient);
    // The ceiling covers floor and pins together, so the cap is what remains: a ceiling of 900
    // over a floor of 700 leaves 200. A ceiling at or below the floor gives 0, which keeps out
    // every expert part. Whether a ceiling was given is passed separately, so that 0 is not read
    // as "no limit".
    const std::uint64_t cap =
        residencyCeilingBytes && *residencyCeilingBytes > floorTotal ? *residencyCeilingBytes - floorTotal : 0;
    const Fill filled = fill(ordered, budgetBytes - floorTotal, cap, residencyCeilingBytes.has_value());

    PinPlan result;
    std::set<std::int64_t> pinnedIndices;
    std::vector<PinDecision> residentExperts;
    for (const auto& decision : filled.decisions) {
        if (const auto* layer = decision.unit.as<PinUnit::DeterministicLayer>()) {
            result.pinnedLayers.push_back(decision);
            // Remembered so that the inline sum below can leave out the layers that are pinned.
            pinnedIndices.insert(layer->index);
        } else if (decision.unit.as<PinUnit::RoutedExperts>()) {
            residentExperts.push_back(decision);
        } else if (decision.unit.as<PinUnit::OutputHead>()) {
            result.pinnedGlobals = decision;
        }
    }

    constexpr const char* residency = "V4 pinned residency";
    std::uint64_t layerBytes = 0;
    for (const auto& decision : result.pinnedLayers)
        layerBytes = bytes::addOrRefuse(layerBytes, decision.residentBytes, residency);
    const auto pinnedLayerCount = static_cast<std::uint64_t>(result.pinnedLayers.size());

    // The plan's own floor grows by one transient for each pinned layer, matching what the fill
    // charged. A widest layer of 500 with a transient of 20 and three pinned layers becomes 560.
    std::uint64_t widest = floor.widestResidentLayerBytes;
    if (floor.transientBytesPerPinnedLayer) {
        widest =
            bytes::addOrRefuse(widest, bytes::mulOrRefuse(transient, pinnedLayerCount, "V4 pinned-layer transient"),
                               "V4 pinned-layer transient");
    }
    const WorkingSetFloor planFloor(widest, floor.expertPoolBytes, floor.workingReserveBytes);
    const std::uint64_t planFloorTotal = planFloor.totalBytes();

    // Covers the layers and the head. Expert parts are summed apart, because the result reports
    // them as expertHotSetBytes, and are added to the peak separately.
    std::uint64_t pinnedBytes = layerBytes;
    if (result.pinnedGlobals)
        pinnedBytes = bytes::addOrRefuse(pinnedBytes, result.pinnedGlobals->residentBytes, residency);
    std::uint64_t expertBytes = 0;
    std::uint64_t expertSaved = 0;
    for (const auto& decision : residentExperts) {
        expertBytes = bytes::addOrRefuse(expertBytes, decision.residentBytes, residency);
        expertSaved = bytes::addOrRefuse(expertSaved, decision.bytesSavedPerToken, residency);
    }
    std::uint64_t saved = 0;
    for (const auto& decision : filled.decisions)
        saved = bytes::addOrRefuse(saved, decision.bytesSavedPerToken, residency);
    // Guards the subtraction of expert savings in the inline sum.
    if (expertSaved > census.expertBytesPerToken()) throwUnrepresentable(residency);

    // The first pass fills the pinned layers and each later one is served from them, so 1000 layer
    // bytes with a maximum of 5 tokens give 4000, and a maximum of 1 gives 0. The head and the
    // experts are not counted.
    const std::uint64_t servedAtLimit =
        bytes::mulOrRefuse(layerBytes, static_cast<std::uint64_t>(requestedMaximumNewTokens - 1),
                           "V4 pinned bytes served at the response limit");

    constexpr const char* peakContext = "V4 projected peak";
    const std::uint64_t peak =
        bytes::addOrRefuse(bytes::addOrRefuse(planFloorTotal, pinnedBytes, peakContext), expertBytes, peakContext);
    // Built like the peak but without the widest-layer share of the floor, and so without the
    // per-layer transients.
    std::uint64_t reserve = bytes::addOrRefuse(floor.expertPoolBytes, floor.workingReserveBytes, peakContext);
    reserve = bytes::addOrRefuse(bytes::addOrRefuse(reserve, pinnedBytes, peakContext), expertBytes, peakContext);

    constexpr const char* inlineContext = "V4 inline bytes per token";
    std::uint64_t inlineBytes = 0;
    const auto& read = census.layerReadBytes();
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (!pinnedIndices.count(static_cast<std::int64_t>(i)))
            inlineBytes = bytes::addOrRefuse(inlineBytes, read[i], inlineContext);
    }
    // Embedding reads are counted in every plan, as no candidate pins them. Head reads are added
    // only when the head is not pinned.
    inlineBytes = bytes::addOrRefuse(inlineBytes, census.globals().embeddingReadBytesPerToken, inlineContext);
    if (!result.pinnedGlobals) {
        inlineBytes = bytes::addOrRefuse(inlineBytes, census.globals().headReadBytesPerToken, inlineContext);
    }
    inlineBytes = bytes::addOrRefuse(inlineBytes, census.expertBytesPerToken() - expertSaved, inlineContext);

    if (filled.nextPin) {
        // If the budget plus the shortfall does not fit in 64 bits, both next-pin fields are left
        // as they were. A budget of 1000 that lacks 40 gives 1040.
        if (const auto next = bytes::checkedAdd(budgetBytes, filled.nextPin->first)) {
            result.nextPinBudgetBytes = *next;
            result.nextPinUnit = filled.nextPin->second;
        }
    }
    const std::uint64_t total = census.totalBytesPerToken();

    result.budgetBytes = budgetBytes;
    result.floor = planFloor;
    result.layerTableSHA256 = census.layerTableSHA256();
    result.layerCount = static_cast<std::int64_t>(read.size());
    // Nothing is read ahead or staged in these plans, so each layer that is not pinned counts as
    // inline.
    result.readAheadDepth = 0;
    result.requestedMaximumNewTokens = requestedMaximumNewTokens;
    result.projectedFirstPassPinnedLayerFillBytes = layerBytes;
    result.projectedPinnedLayerBytesServedAtTokenLimit = servedAtLimit;
    // Assigned only when at least one part was pinned. The list is moved from here, so its sums
    // had to be taken earlier.
    if (!residentExperts.empty()) result.residentExperts = std::move(residentExperts);
    result.pinnedBytes = pinnedBytes;
    result.expertHotSetBytes = expertBytes;
    result.unusedBudgetBytes = filled.remainingBytes;
    result.readAheadReserveBytes = reserve;
    result.projectedStagedLayerCount = 0;
    result.projectedInlineLayerCount = static_cast<std::int64_t>(read.size() - result.pinnedLayers.size());
    result.projectedRefusedPairCount = 0;
    result.projectedBytesPerTokenSaved = saved;
    result.pinnedBytesPerToken = saved;
    // The min keeps the unsigned difference at 0 or above.
    result.projectedBytesPerTokenRead = total - std::min(saved, total);
    result.stagedBytesPerToken = 0;
    result.inlineBytesPerToken = inlineBytes;
    result.projectedPeakBytes = peak;
    return result;
}

// Lists the budgets at which each further candidate fits when all before it are pinned. A floor of
// 700 with costs 120 and 80 gives 700, 820 and 900.
std::vector<std::uint64_t> pinBoundaries(const Census& census, const WorkingSetFloor& floor,
                                         std::optional<std::uint64_t> residencyCeilingBytes, bool includeExperts) {
    std::vector<std::uint64_t> boundaries{floor.totalBytes()};
    std::uint64_t running = boundaries.front();
    for (const auto& candidate : candidates(census, floor.transientBytesPerPinnedLayer.value_or(0))) {
        // Stopping is enough, because candidates places the expert parts after everything else.
        if (!includeExperts && candidate.unit.isExpertUnit()) break;
        const auto next = bytes::checkedAdd(running, candidate.costBytes);
        if (!next) break;
        running = *next;
        // The running total includes the floor, so it is compared with the whole ceiling, while
        // plan subtracts the floor first. Layers and the head are not held to the ceiling, just as
        // in the fill.
        if (residencyCeilingBytes && candidate.rung == Candidate::Rung::routedExperts &&
            running > *residencyCeilingBytes) {
            break;
        }
        boundaries.push_back(running);
    }
    return boundaries;
}

// Answers which budget holds every candidate, or why there is none. The reasons are tested in
// turn: no parts, parts that do not cover all expert reads, a total that does not fit, then the
// ceiling.
FullExpertResidency fullResidencyBudget(const Census& census, const WorkingSetFloor& floor,
                                        std::optional<std::uint64_t> residencyCeilingBytes) {
    if (census.routedExpertParts().empty()) return {FullExpertResidency::NoExpertRungs{}};
    std::uint64_t reads = 0;
    for (const auto& part : census.routedExpertParts()) {
        const auto next = bytes::checkedAdd(reads, part.readBytesPerToken);
        if (!next) return {FullExpertResidency::NotEveryExpertOffered{}};
        reads = *next;
    }
    // Must match exactly: if the parts account for 80 of 100 expert bytes, 20 would still be read
    // with everything pinned.
    if (reads != census.expertBytesPerToken()) return {FullExpertResidency::NotEveryExpertOffered{}};
    const auto floorTotal = floor.checkedTotalBytes();
    if (!floorTotal) return {FullExpertResidency::Unrepresentable{}};
    std::uint64_t total = *floorTotal;
    // Layers and the head are included because the fill offers them before any expert part, so a
    // budget for the experts alone would not reach them all.
    for (const auto& candidate : candidates(census, floor.transientBytesPerPinnedLayer.value_or(0))) {
        const auto next = bytes::checkedAdd(total, candidate.costBytes);
        if (!next) return {FullExpertResidency::Unrepresentable{}};
        total = *next;
    }
    // A ceiling equal to the total is still reachable, in line with the cap test in the fill.
    if (residencyCeilingBytes && *residencyCeilingBytes < total) {
        return {FullExpertResidency::AboveResidencyCeiling{total, *residencyCeilingBytes}};
    }
    return {FullExpertResidency::Reachable{total}};
}

}  // namespace corvane::DeepSeekV4MemoryDial
