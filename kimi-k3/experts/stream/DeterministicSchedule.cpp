/*
 * Sorts one layer's deterministic units into roles by tensor-name suffix, then gives the units
 * left over to overlap. Claims are recorded by unit index, so indices must be unique within the
 * stream. The check for missing roles comes last, and a schedule is returned only when each list
 * role has a unit and both single roles are filled.
 */
#include "kimi-k3/experts/stream/DeterministicSchedule.hpp"

#include <set>
#include <string>

#include "model-config/k3/TinyK3Error.hpp"

namespace corvane {

DeterministicSchedule DeterministicSchedule::build(const FlagshipLayerStreams& layer) {
    const auto& stream = layer.deterministic;
    // Only the first match takes a single role. A second unit with the same suffix stays unclaimed
    // and ends up in overlap.
    const auto first = [&](std::string_view suffix) -> std::optional<Unit> {
        const auto units = stream.unitsWithTensorSuffix(suffix);
        if (units.empty()) return std::nullopt;
        return units.front();
    };
    DeterministicSchedule s;
    s.router = stream.unitsWithTensorSuffix("gate.weight");
    s.routerBias = first("gate.e_score_correction_bias");
    s.latentDown = stream.unitsWithTensorSuffix("routed_expert_down_proj.weight");
    s.latentNorm = first("routed_expert_norm.weight");
    s.latentUp = stream.unitsWithTensorSuffix("routed_expert_up_proj.weight");
    s.sharedGate = stream.unitsWithTensorSuffix("shared_experts.gate_proj.weight");
    s.sharedUp = stream.unitsWithTensorSuffix("shared_experts.up_proj.weight");
    s.sharedDown = stream.unitsWithTensorSuffix("shared_experts.down_proj.weight");

    std::set<std::int64_t> claimed;
    for (const auto* list : {&s.router, &s.latentDown, &s.latentUp, &s.sharedGate, &s.sharedUp, &s.sharedDown}) {
        for (const Unit& unit : *list) claimed.insert(unit.index);
    }
    if (s.routerBias) claimed.insert(s.routerBias->index);
    if (s.latentNorm) claimed.insert(s.latentNorm->index);
    // With units 0 to 9 and all but 3 and 7 claimed, overlap becomes 3, 7. It may be empty, and is
    // not among the lists checked below.
    for (const Unit& unit : stream.units) {
        if (!claimed.contains(unit.index)) s.overlap.push_back(unit);
    }

    const std::string prefix = "layer " + std::to_string(layer.layer) + " deterministic blob ";
    const std::pair<const std::vector<Unit>*, const char*> lists[] = {
        {&s.router, "router"},          {&s.latentDown, "latent down"}, {&s.latentUp, "latent up"},
        {&s.sharedGate, "shared gate"}, {&s.sharedUp, "shared up"},     {&s.sharedDown, "shared down"}};
    // The order of the table decides which role is named when several are empty.
    for (const auto& [list, label] : lists) {
        if (list->empty()) throw TinyK3Error::configuration(prefix + "has no " + label + " units");
    }
    if (!s.routerBias || !s.latentNorm) {
        throw TinyK3Error::configuration(prefix + "is missing the router bias or latent norm");
    }
    return s;
}

}  // namespace corvane
