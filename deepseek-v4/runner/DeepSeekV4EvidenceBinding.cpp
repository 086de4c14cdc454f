/*
 * Builds the rules anew on each call, with the last two members empty.
 */
#include "deepseek-v4/runner/DeepSeekV4EvidenceBinding.hpp"

namespace corvane {

UnitBundleEvidenceRules deepSeekV4EvidenceRules() {
    return {
        ModelID::deepseekV4Flash, "DeepSeek V4 Flash", "DeepSeek V4", "V4", ArtifactLayout::v4FlashUnitBundle, {}, {}};
}

}  // namespace corvane
