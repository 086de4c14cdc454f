// Reads an expert phase account back from its JSON form, for tests that check what a backend or a
// report wrote: every stored key required except the two overflow flags (false when absent), the
// derived keys ignored. Throws StrictReadError.
#pragma once

#include <nlohmann/json.hpp>

#include "kimi-k3/experts/phase/ExpertPhaseMetrics.hpp"

namespace corvane {

class StrictReader;

ExpertPhaseMetrics readExpertPhaseMetrics(const StrictReader& object);
// One layer's split; every key required.
ExpertPhaseMetrics::LayerSplit readExpertLayerSplit(const StrictReader& object);

void from_json(const nlohmann::json& json, ExpertPhaseMetrics& metrics);
void from_json(const nlohmann::json& json, ExpertPhaseMetrics::LayerSplit& split);

}  // namespace corvane
