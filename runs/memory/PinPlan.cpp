/*
 * Gives a pin plan its derived answers and its JSON form. The balance checks and layer queries
 * compute from the stored fields on each call and cache nothing, so they follow any edit to the
 * plan. Encoding and decoding share one set of key names, which have to change together. Decoding
 * accepts a plan whose sums are inconsistent, so a caller that reads one from JSON runs
 * validatePinPlan before relying on its numbers.
 */
#include "runs/memory/PinPlan.hpp"

#include <limits>
#include <utility>

#include "runs/common/FiniteJSON.hpp"
#include "runs/common/JSONCounts.hpp"
#include "runs/memory/ByteArithmetic.hpp"

namespace corvane {

std::uint64_t PinPlan::floorTotalBytes() const { return floor.totalBytes(); }

// Holds for floor 40, pinned 30, experts 10 and unused 20 under a budget of 100. Once a sum
// overflows, the later steps are skipped and the result is false. validatePinPlan does not call
// this: it repeats the identity with the checked floor total, so a new bucket has to be added in
// both places.
bool PinPlan::residencyBucketsBalance() const {
    auto sum = bytes::checkedAdd(floor.totalBytes(), pinnedBytes);
    if (sum) sum = bytes::checkedAdd(*sum, expertHotSetBytes);
    if (sum) sum = bytes::checkedAdd(*sum, unusedBudgetBytes);
    return sum && *sum == budgetBytes;
}

// The two equalities together force read == staged + inline. With pinned 30, staged 50 and inline
// 20, the plan balances only when saved is 30 and read is 70.
bool PinPlan::perTokenBucketsBalance() const {
    auto buckets = bytes::checkedAdd(pinnedBytesPerToken, stagedBytesPerToken);
    if (buckets) buckets = bytes::checkedAdd(*buckets, inlineBytesPerToken);
    const auto projected = bytes::checkedAdd(projectedBytesPerTokenRead, projectedBytesPerTokenSaved);
    return buckets && projected && *buckets == *projected && pinnedBytesPerToken == projectedBytesPerTokenSaved;
}

std::int64_t PinPlan::streamedLayerCount() const {
    std::int64_t sum = 0;
    // A signed sum overflows only when both counts have the same sign, so the sign of the first
    // one tells which limit was passed.
    if (__builtin_add_overflow(projectedStagedLayerCount, projectedInlineLayerCount, &sum)) {
        return projectedStagedLayerCount > 0 ? std::numeric_limits<std::int64_t>::max()
                                             : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Merging looks only at the last run, so the result depends on list order: 0, 1, 2, 5, 4 gives
// [0,2], [5,5], [4,4]. A repeated index starts a run of its own. Both ends of a run are inclusive.
std::vector<std::pair<std::int64_t, std::int64_t>> PinPlan::pinnedLayerRanges() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const auto& decision : pinnedLayers) {
        const auto* layer = decision.unit.as<PinUnit::DeterministicLayer>();
        // A unit of another kind is passed over and does not break a run: layers 1 and 2 with such
        // a unit between them still give [1,2].
        if (!layer) continue;
        // The limit test has to come before the + 1, because adding one to the largest signed
        // value is undefined behaviour.
        if (!ranges.empty() && ranges.back().second != std::numeric_limits<std::int64_t>::max() &&
            layer->index == ranges.back().second + 1) {
            ranges.back().second = layer->index;
        } else {
            ranges.emplace_back(layer->index, layer->index);
        }
    }
    return ranges;
}

// Unlike pinnedLayerRanges, this ignores list order and folds duplicates, and units that are not
// deterministic layers are left out.
std::set<std::int64_t> PinPlan::pinnedLayerIndices() const {
    std::set<std::int64_t> layers;
    for (const PinDecision& decision : pinnedLayers) {
        if (const auto* layer = decision.unit.as<PinUnit::DeterministicLayer>()) layers.insert(layer->index);
    }
    return layers;
}

// False both when there are no pinned globals and when they hold another unit, such as the globals
// bundle.
bool PinPlan::pinsOutputHead() const {
    return pinnedGlobals && pinnedGlobals->unit.as<PinUnit::OutputHead>() != nullptr;
}

void to_json(nlohmann::json& out, const PinPlan& plan) {
    // Built aside and moved in at the end: a refused number must not leave `out` half filled
    // (nlohmann does not free a value whose construction throws).
    nlohmann::json json = nlohmann::json::object();
    json["budgetBytes"] = plan.budgetBytes;
    json["floor"] = plan.floor;
    // An absent optional leaves its key out instead of writing null, and decodePinPlan reads these
    // same keys through its optional readers.
    if (plan.layerTableSHA256) json["layerTableSHA256"] = *plan.layerTableSHA256;
    if (plan.layerCount) json["layerCount"] = *plan.layerCount;
    if (plan.readAheadDepth) json["readAheadDepth"] = *plan.readAheadDepth;
    if (plan.requestedMaximumNewTokens) json["requestedMaximumNewTokens"] = *plan.requestedMaximumNewTokens;
    if (plan.projectedFirstPassPinnedLayerFillBytes) {
        json["projectedFirstPassPinnedLayerFillBytes"] = *plan.projectedFirstPassPinnedLayerFillBytes;
    }
    if (plan.projectedPinnedLayerBytesServedAtTokenLimit) {
        json["projectedPinnedLayerBytesServedAtTokenLimit"] = *plan.projectedPinnedLayerBytesServedAtTokenLimit;
    }
    json["pinnedLayers"] = plan.pinnedLayers;
    if (plan.pinnedGlobals) json["pinnedGlobals"] = *plan.pinnedGlobals;
    if (plan.expertHotSet) json["expertHotSet"] = *plan.expertHotSet;
    // A present but empty list is still written, as an empty array. It decodes back to a present
    // list, which keeps the round trip equal, since operator== tells an empty list from an absent
    // one.
    if (plan.residentExperts) json["residentExperts"] = *plan.residentExperts;
    json["pinnedBytes"] = plan.pinnedBytes;
    json["expertHotSetBytes"] = plan.expertHotSetBytes;
    json["unusedBudgetBytes"] = plan.unusedBudgetBytes;
    if (plan.nextPinBudgetBytes) json["nextPinBudgetBytes"] = *plan.nextPinBudgetBytes;
    if (plan.nextPinUnit) json["nextPinUnit"] = *plan.nextPinUnit;
    json["readAheadReserveBytes"] = plan.readAheadReserveBytes;
    json["projectedStagedLayerCount"] = plan.projectedStagedLayerCount;
    json["projectedInlineLayerCount"] = plan.projectedInlineLayerCount;
    json["projectedRefusedPairCount"] = plan.projectedRefusedPairCount;
    json["refusedPairs"] = plan.refusedPairs;
    json["projectedBytesPerTokenSaved"] = plan.projectedBytesPerTokenSaved;
    json["projectedBytesPerTokenRead"] = plan.projectedBytesPerTokenRead;
    json["pinnedBytesPerToken"] = plan.pinnedBytesPerToken;
    json["stagedBytesPerToken"] = plan.stagedBytesPerToken;
    json["inlineBytesPerToken"] = plan.inlineBytesPerToken;
    json["projectedPeakBytes"] = plan.projectedPeakBytes;
    if (plan.projectedTokenSeconds) {
        // nlohmann would write NaN or infinity as null when dumping, so a non-finite time is
        // refused here, with the key name passed along for the error.
        json["projectedTokenSeconds"] = finiteNumber("projectedTokenSeconds", *plan.projectedTokenSeconds);
    }
    if (plan.calibrationLabel) json["calibrationLabel"] = *plan.calibrationLabel;
    if (plan.baselineTokenSeconds) {
        json["baselineTokenSeconds"] = finiteNumber("baselineTokenSeconds", *plan.baselineTokenSeconds);
    }
    // Comes after the last step that can throw, so on failure the caller's value keeps its old
    // content.
    out = std::move(json);
}

namespace {

// Keeps the array's order, which both pinnedLayerRanges and plan equality depend on. An empty
// array gives an empty list.
std::vector<PinDecision> decisionList(const StrictReader& array) {
    std::vector<PinDecision> decisions;
    for (const auto& element : array.elements()) decisions.push_back(decodePinDecision(element));
    return decisions;
}

}  // namespace

// Fills a local plan and returns it whole, so a read that throws hands nothing half decoded to the
// caller. A new field needs a line here and one in to_json, or it is lost on the round trip.
PinPlan decodePinPlan(const StrictReader& r) {
    PinPlan plan;
    plan.budgetBytes = jsoncount::uint64(r, "budgetBytes");
    plan.floor = decodeWorkingSetFloor(r.member("floor"));
    plan.layerTableSHA256 = r.optionalString("layerTableSHA256");
    plan.layerCount = jsoncount::optionalInt64(r, "layerCount");
    plan.readAheadDepth = jsoncount::optionalInt64(r, "readAheadDepth");
    plan.requestedMaximumNewTokens = jsoncount::optionalInt64(r, "requestedMaximumNewTokens");
    plan.projectedFirstPassPinnedLayerFillBytes =
        jsoncount::optionalUInt64(r, "projectedFirstPassPinnedLayerFillBytes");
    plan.projectedPinnedLayerBytesServedAtTokenLimit =
        jsoncount::optionalUInt64(r, "projectedPinnedLayerBytesServedAtTokenLimit");
    plan.pinnedLayers = decisionList(r.member("pinnedLayers"));
    if (auto m = r.optionalMember("pinnedGlobals")) plan.pinnedGlobals = decodePinDecision(*m);
    if (auto m = r.optionalMember("expertHotSet")) plan.expertHotSet = decodePinDecision(*m);
    if (auto m = r.optionalMember("residentExperts")) plan.residentExperts = decisionList(*m);
    plan.pinnedBytes = jsoncount::uint64(r, "pinnedBytes");
    plan.expertHotSetBytes = jsoncount::uint64(r, "expertHotSetBytes");
    plan.unusedBudgetBytes = jsoncount::uint64(r, "unusedBudgetBytes");
    plan.nextPinBudgetBytes = jsoncount::optionalUInt64(r, "nextPinBudgetBytes");
    if (auto m = r.optionalMember("nextPinUnit")) plan.nextPinUnit = decodePinUnit(*m);
    plan.readAheadReserveBytes = jsoncount::uint64(r, "readAheadReserveBytes");
    plan.projectedStagedLayerCount = jsoncount::int64(r, "projectedStagedLayerCount");
    plan.projectedInlineLayerCount = jsoncount::int64(r, "projectedInlineLayerCount");
    plan.projectedRefusedPairCount = jsoncount::int64(r, "projectedRefusedPairCount");
    // The list and projectedRefusedPairCount are read independently; their agreement is tested in
    // validatePinPlan, not here.
    for (const auto& element : r.member("refusedPairs").elements()) {
        plan.refusedPairs.push_back(ReadAheadPairSchedule::decodeDecision(element));
    }
    plan.projectedBytesPerTokenSaved = jsoncount::uint64(r, "projectedBytesPerTokenSaved");
    plan.projectedBytesPerTokenRead = jsoncount::uint64(r, "projectedBytesPerTokenRead");
    plan.pinnedBytesPerToken = jsoncount::uint64(r, "pinnedBytesPerToken");
    plan.stagedBytesPerToken = jsoncount::uint64(r, "stagedBytesPerToken");
    plan.inlineBytesPerToken = jsoncount::uint64(r, "inlineBytesPerToken");
    plan.projectedPeakBytes = jsoncount::uint64(r, "projectedPeakBytes");
    // The sign of the two times, and whether they come together with the label, is left to
    // validatePinPlan.
    plan.projectedTokenSeconds = r.optionalNumber("projectedTokenSeconds");
    plan.calibrationLabel = r.optionalString("calibrationLabel");
    plan.baselineTokenSeconds = r.optionalNumber("baselineTokenSeconds");
    return plan;
}

// Decoding finishes before the assignment starts, so a throw leaves the target plan as it was.
void from_json(const nlohmann::json& json, PinPlan& plan) { plan = decodePinPlan(StrictReader(json)); }

}  // namespace corvane
