/*
 * Fetches the flagship configuration through a resource lookup and parses it.
 */
#include "kimi-k3/admission/BundledK3FlagshipConfig.hpp"

#include <string>

#include "runners/harness/ScenarioError.hpp"

namespace corvane {

TinyK3Config bundledK3FlagshipConfig(const ScenarioResourceLookup& resources) {
    // An empty lookup counts as one that finds nothing, so both end in the same error.
    const auto bytes = resources ? resources(k3FlagshipConfigResourceName) : std::nullopt;
    if (!bytes) {
        throw ScenarioError::failed(std::string(k3FlagshipConfigResourceName) + " is missing from the app bundle");
    }
    return TinyK3Config::fromData(*bytes);
}

}  // namespace corvane
