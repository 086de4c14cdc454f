// The Kimi K3 flagship configuration that the scenario library carries as the resource
// "k3-flagship-config.json": the K3 scenarios' configuration and the K3 runner's configuration of
// last resort. Its known figures are the flagship's (93 layers, 896 experts, 16 per token, a
// vocabulary of 163,840, hidden size 7,168); the fields not yet published are filled in and named
// under its "corvane_provenance" key, which the configuration reader ignores.
#pragma once

#include <string_view>

#include "model-config/k3/TinyK3Config.hpp"
#include "runners/resources/ScenarioResources.hpp"

namespace corvane {

inline constexpr std::string_view k3FlagshipConfigResourceName = "k3-flagship-config.json";

// The configuration parsed from the resource. A missing resource is ScenarioError failed
// ("k3-flagship-config.json is missing from the app bundle"); a parse failure passes on unchanged
// (StrictReadError or TinyK3Error).
TinyK3Config bundledK3FlagshipConfig(const ScenarioResourceLookup& resources = scenarioResources());

}  // namespace corvane
