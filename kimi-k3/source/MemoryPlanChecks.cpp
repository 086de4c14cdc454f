// A memory plan turned into a configuration, and an opened artifact checked against its plan.
#include <algorithm>
#include <limits>

#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

// This half needs only the plan and the requested depth. It keeps a copy of the plan in the
// configuration, which validateMemoryPlan later compares with the layers of the opened artifact.
ArtifactWeightSource::Configuration ArtifactWeightSource::checkMemoryPlan(const PinPlan& plan,
                                                                          std::int64_t requestedReadAheadDepth) {
    if (const std::optional<std::string> reason = validatePinPlan(plan)) {
        throw TinyK3Error::configuration("the memory plan is invalid: " + *reason);
    }
    // The plan's depth is optional. A plan without one equals no requested depth, so it is refused
    // here and printed as -1.
    if (plan.readAheadDepth != requestedReadAheadDepth) {
        throw TinyK3Error::configuration("the memory plan projects read-ahead depth " +
                                         std::to_string(plan.readAheadDepth.value_or(-1)) + ", " +
                                         "but this run requests depth " + std::to_string(requestedReadAheadDepth));
    }
    std::map<std::int64_t, std::uint64_t> table;
    std::uint64_t total = 0;
    for (const PinDecision& decision : plan.pinnedLayers) {
        // The cast yields null for a unit of another kind, which has no layer index to pin.
        const auto* layer = decision.unit.as<PinUnit::DeterministicLayer>();
        if (layer == nullptr) {
            throw TinyK3Error::configuration("the plan's pinned-layer tier contains a non-layer unit");
        }
        // The test has to come before the assignment: a repeated layer would overwrite its table
        // entry while its bytes were added to the total twice.
        if (table.contains(layer->index)) {
            throw TinyK3Error::configuration("the memory plan pins layer " + std::to_string(layer->index) +
                                             " more than once");
        }
        table[layer->index] = decision.residentBytes;
        const auto sum = checkedAdd(total, decision.residentBytes);
        if (!sum) throw TinyK3Error::configuration("the memory plan's pinned-layer byte total exceeds UInt64.max");
        total = *sum;
    }
    Configuration configuration;
    configuration.deterministicReadAhead = requestedReadAheadDepth;
    configuration.budgetBytes = plan.budgetBytes;
    configuration.reserveBytes = plan.readAheadReserveBytes;
    // The index set is copied out of the table before the table is moved into the configuration
    // below, so both name the same layers.
    for (const auto& entry : table) configuration.pinnedLayers.insert(entry.first);
    configuration.pinnedBudgetBytes = total;
    configuration.expectedPinnedLayerBytes = std::move(table);
    configuration.expectedPlan = plan;
    return configuration;
}

// No layers gives an empty value, which differs from layers that hold 0 bytes. validateMemoryPlan
// treats both as 0.
std::optional<std::uint64_t> ArtifactWeightSource::widestResidentLayerBytes() const {
    if (layerBytes_.empty()) return std::nullopt;
    std::uint64_t widest = 0;
    for (const LayerBytes& bytes : layerBytes_) widest = std::max(widest, bytes.residentBytes);
    return widest;
}

// Recomputes the plan's claims from the opened artifact's layer sizes and throws at the first
// difference. The working-set floor is checked first, then the pinned layers, then the read-ahead
// projection. A source configured without a plan passes at once.
void ArtifactWeightSource::validateMemoryPlan(std::uint64_t routedExpertPoolBytes,
                                              std::uint64_t minimumWorkingReserveBytes) const {
    if (!configuration_.expectedPlan) return;
    const PinPlan& plan = *configuration_.expectedPlan;
    const WorkingSetFloor& floor = plan.floor;
    const std::int64_t layers = layerCount();
    if (plan.layerCount != layers) {
        throw TinyK3Error::configuration("the memory plan names " + std::to_string(plan.layerCount.value_or(-1)) +
                                         " layers, but the opened " + "artifact has " + std::to_string(layers));
    }
    if (floor.widestResidentLayerBytes != widestResidentLayerBytes().value_or(0)) {
        throw TinyK3Error::configuration("the memory plan's widest resident layer does not match the opened artifact");
    }
    // The expert pool must match exactly, while the working reserve below is a minimum that the
    // plan may exceed.
    if (floor.expertPoolBytes != routedExpertPoolBytes) {
        throw TinyK3Error::configuration(
            "the memory plan reserves " + std::to_string(floor.expertPoolBytes) + " B for routed experts, " +
            "but the effective expert configuration allocates " + std::to_string(routedExpertPoolBytes) + " B");
    }
    if (floor.workingReserveBytes < minimumWorkingReserveBytes) {
        throw TinyK3Error::configuration("the memory plan reserves " + std::to_string(floor.workingReserveBytes) +
                                         " B for the working " + "set, below the effective runtime minimum " +
                                         std::to_string(minimumWorkingReserveBytes) + " B");
    }
    const std::uint64_t floorBytes = floor.totalBytes();
    // The subtraction that follows is unsigned, and this check keeps it from wrapping to a huge
    // remainder. A budget equal to the floor passes and leaves nothing for layers with stored
    // bytes.
    if (plan.budgetBytes < floorBytes) {
        throw TinyK3Error::configuration("the memory plan's budget is below its working-set floor");
    }
    std::uint64_t remaining = plan.budgetBytes - floorBytes;
    std::vector<PinDecision> fill;
    // Layers are taken greedily in index order, and one that does not fit is passed over without
    // ending the fill. With 100 bytes left and layers of 60, 50 and 30, layer 0 is pinned (40
    // left), layer 1 is skipped and layer 2 is pinned (10 left).
    for (std::int64_t j = 0; j < layers; ++j) {
        const std::uint64_t stored = layerBytes_[static_cast<std::size_t>(j)].storedBytes;
        if (remaining < stored) continue;
        remaining -= stored;
        fill.push_back(
            PinDecision{PinUnit::deterministicLayer(j), j, stored, stored, stored > 0 ? 1.0 : 0.0, remaining});
    }
    // The comparison goes decision by decision in order, so the same layers listed in another
    // order are refused. Each decision also carries the bytes left after it, which ties the plan
    // to this budget.
    if (fill != plan.pinnedLayers) {
        throw TinyK3Error::configuration(
            "the memory plan's pinned-layer decisions are not the canonical fill for this artifact and budget");
    }
    std::int64_t staged = 0;
    std::int64_t inlined = 0;
    std::vector<DeterministicReadAheadSchedule::Decision> refusals;
    // Pair i - 1 stages layer i after layer i - 1.
    const std::vector<DeterministicReadAheadSchedule::Decision> pairs =
        DeterministicReadAheadSchedule::decisions(layerBytes_, plan.budgetBytes, plan.readAheadReserveBytes);
    // Each layer is pinned, staged or inline. Layer 0 has no layer before it to be staged behind,
    // and a depth other than 1 makes all unpinned layers inline with no refusals. For example, at
    // depth 1 with four layers, layer 1 pinned, layer 2's pair fitting and layer 3's not, the
    // counts are one staged, two inline (0 and 3) and one refused.
    for (std::int64_t i = 0; i < layers; ++i) {
        if (configuration_.pinnedLayers.contains(i)) continue;
        if (i == 0 || configuration_.deterministicReadAhead != 1) {
            ++inlined;
            continue;
        }
        const DeterministicReadAheadSchedule::Decision& pair = pairs[static_cast<std::size_t>(i - 1)];
        if (pair.fits()) {
            ++staged;
        } else {
            // A refused pair counts as inline as well, so the refused count is part of the inline
            // count and not a third group beside it.
            ++inlined;
            refusals.push_back(pair);
        }
    }
    // The plan states its refusals both as a count and as a list, and both must agree with the
    // recomputed ones. Equal list lengths are also what lets the next loop index the two lists
    // together.
    if (staged != plan.projectedStagedLayerCount || inlined != plan.projectedInlineLayerCount ||
        static_cast<std::int64_t>(refusals.size()) != plan.projectedRefusedPairCount ||
        plan.refusedPairs.size() != refusals.size()) {
        throw TinyK3Error::configuration(
            "the memory plan's staged, inline, or refused layer counts do not match the opened artifact");
    }
    for (std::size_t k = 0; k < refusals.size(); ++k) {
        const auto& ours = refusals[k];
        const auto& theirs = plan.refusedPairs[k];
        // The required and headroom bytes are compared besides the decisions themselves, so the
        // figures derived from a refusal must agree too.
        if (!(ours == theirs) || ours.requiredBytes() != theirs.requiredBytes() ||
            ours.headroomBytes() != theirs.headroomBytes()) {
            throw TinyK3Error::configuration("a projected read-ahead refusal does not match the opened artifact");
        }
    }
}

}  // namespace corvane
