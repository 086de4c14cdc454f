#include "deepseek-v4/runner/DeepSeekV4EvidenceBinding.hpp"

namespace corvane {

UnitBundleEvidenceRules deepSeekV4EvidenceRules() {
    return {
        ModelID::deepseekV4Flash, "DeepSeek V4 Flash", "DeepSeek V4", "V4", ArtifactLayout::v4FlashUnitBundle, {}, {}};
}

void checkDeepSeekV4EvidenceBinding(const ArtifactRuntimeAuthority& authority) {
    checkUnitBundleEvidenceBinding(authority, deepSeekV4EvidenceRules());
}

}  // namespace corvane
