#include "deepseek-v4/runner/DeepSeekV4EvidenceBinding.hpp"

#include "runners/admission/UnitBundleEvidenceBinding.hpp"

namespace corvane {

void checkDeepSeekV4EvidenceBinding(const ArtifactRuntimeAuthority& authority) {
    checkUnitBundleEvidenceBinding(authority, {ModelID::deepseekV4Flash,
                                               "DeepSeek V4 Flash",
                                               "DeepSeek V4",
                                               "V4",
                                               ArtifactLayout::v4FlashUnitBundle,
                                               {},
                                               {}});
}

}  // namespace corvane
