/*
 * Turns a model configuration into schedule entries, one per main layer, and answers admission's
 * questions about each by visiting the geometry held in its plan. The planner builds the entries;
 * contract() then gives each a memo key and a deferred weight test, both made from the same
 * geometry. Later the layer steps pass an entry to of() to get the plan back. The plan is set at
 * construction and only read afterwards.
 */
#include "deepseek-v4/session/DeepSeekV4PlannedLayer.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/CompressedLearnedBlockUnit.hpp"
#include "deepseek-v4/layers/HashWindowBlockUnit.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {

std::int64_t DeepSeekV4PlannedLayer::expertsPerToken() const {
    return std::visit([](const auto& g) { return g.expertsPerToken; }, plan_.kind);
}

std::int64_t DeepSeekV4PlannedLayer::routedExpertCount() const {
    return std::visit([](const auto& g) { return g.expertCount; }, plan_.kind);
}

DeepSeekV4LayerContract DeepSeekV4PlannedLayer::contract(
    const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
    const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, std::int64_t vocabularySize) const {
    DeepSeekV4LayerContract contract;
    // The contract shares ownership of the expert unit its key is made from, so the unit lives at
    // least as long as the contract.
    contract.keepAlive = {expertUnit};
    std::visit(
        [&](const auto& g) {
            using G = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<G, DeepSeekV4HashWindowBlock::Geometry>) {
                contract.key = DeepSeekV4HashWindowBlock::ContractKey{expertUnit, g, vocabularySize}.memoText();
                // Nothing is checked yet: the test runs when the contract's holder calls it. It
                // captures both units as shared pointers and the geometry by value, so it does not
                // depend on this object still existing.
                contract.weightTest = [layerUnit, expertUnit, g, vocabularySize] {
                    DeepSeekV4HashWindowBlock::loadWeights(*layerUnit, *expertUnit, g, vocabularySize);
                };
            } else if constexpr (std::is_same_v<G, DeepSeekV4CompressedIndexedBlock::Geometry>) {
                // Left empty for learned routing, so the size affects neither key nor test there.
                // Given 517, a token-hash layer uses 517 in both, while a learned-routing layer
                // gets the same key for any size.
                std::optional<std::int64_t> vocabulary;
                if (g.routingKind == DeepSeekV4CompressedIndexedBlock::RoutingKind::tokenHash) {
                    vocabulary = vocabularySize;
                }
                contract.key = DeepSeekV4CompressedIndexedBlock::ContractKey{expertUnit, g, vocabulary}.memoText();
                contract.weightTest = [layerUnit, expertUnit, g, vocabulary] {
                    DeepSeekV4CompressedIndexedBlock::loadWeights(*layerUnit, *expertUnit, g, vocabulary);
                };
            } else {
                contract.key = DeepSeekV4CompressedLearnedBlock::ContractKey{expertUnit, g}.memoText();
                contract.weightTest = [layerUnit, expertUnit, g] {
                    DeepSeekV4CompressedLearnedBlock::checkContract(*layerUnit, *expertUnit, g);
                };
            }
        },
        plan_.kind);
    return contract;
}

const DeepSeekV4LayerPlan& DeepSeekV4PlannedLayer::of(const DeepSeekV4LayerSchedule& schedule) {
    // The returned reference points into the schedule entry, so it is valid only while that entry
    // lives.
    const DeepSeekV4LayerPlan* plan = schedule.layerPlan();
    if (plan == nullptr) {
        throw DeepSeekV4Error::configuration("layer " + std::to_string(schedule.layer()) +
                                             " was admitted without its layer kind's plan");
    }
    return *plan;
}

DeepSeekV4SchedulePlanner deepSeekV4LayerPlanner() {
    return [](const DeepSeekV4Config& config) {
        std::vector<std::shared_ptr<const DeepSeekV4LayerSchedule>> layers;
        // The loop keeps the temporary model plan alive until it ends, so each layer plan can be
        // moved out of it. Entries keep the order of the plan's layers.
        for (DeepSeekV4LayerPlan& plan : DeepSeekV4ModelPlan::make(config).layers) {
            layers.push_back(std::make_shared<const DeepSeekV4PlannedLayer>(std::move(plan)));
        }
        return layers;
    };
}

}  // namespace corvane
