/*
 * Supplies the V4.1 rules that the decode runner's `validate` checks a requested unit bundle
 * against.
 */
#include "deepseek-v41/runner/DeepSeekV41EvidenceBinding.hpp"

namespace corvane {

UnitBundleEvidenceRules deepSeekV41EvidenceRules(const std::vector<DeepSeekV41Release>& knownReleases) {
    return {ModelID::deepseekV41Flash,
            "DeepSeek V4.1 Flash",
            "DeepSeek V4.1",
            "V4.1",
            ArtifactLayout::v41FlashUnitBundle,
            {"inference-config.json"},
            [knownReleases](const std::string& repository, const std::string& revision) {
                // The list is captured by copy, so the rules stay usable after the caller's vector
                // is gone.
                return DeepSeekV41Release::matching(knownReleases, repository, revision).has_value();
            }};
}

}  // namespace corvane
