#include "deepseek-v4/runner/DeepSeekV4EvidenceBinding.hpp"

#include <algorithm>
#include <string>

#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

[[noreturn]] void notReadyEvidenceBinding(const std::string& reason) {
    throw RunError(RunError::ArtifactNotReady{reason});
}

}  // namespace

void checkDeepSeekV4EvidenceBinding(const ArtifactRuntimeAuthority& authority) {
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (evidence.model != ModelID::deepseekV4Flash) {
        notReadyEvidenceBinding("verification evidence belongs to " + evidence.model.rawValue +
                                ", not DeepSeek V4 Flash");
    }
    const ArtifactIndexIdentity& index = evidence.index;
    if (index.shape != ArtifactIndexShape::singleSourceUnits || index.repositories.size() != 1 ||
        !index.repositories.front().revision || index.repositories.front().revision->empty()) {
        throw RunError(RunError::ArtifactLayoutMismatch{ArtifactLayout::v4FlashUnitBundle, authority.rootURL()});
    }
    const ArtifactSourceRepo& repository = index.repositories.front();
    if (!index.configuration) notReadyEvidenceBinding("index.json does not bind a verified DeepSeek V4 config");
    if (!index.tokenizer) notReadyEvidenceBinding("index.json does not bind a verified DeepSeek V4 tokenizer");
    const ArtifactConfigurationIdentity& configuration = *index.configuration;
    const ArtifactTokenizerIdentity& tokenizer = *index.tokenizer;
    if (configuration.sourceRepo != repository.repoID || tokenizer.sourceRepo != repository.repoID ||
        configuration.sourceRevision != *repository.revision || tokenizer.sourceRevision != *repository.revision) {
        notReadyEvidenceBinding("the V4 config, tokenizer, and unit index do not share one source revision");
    }
    const std::vector<std::string> verified = authority.verifiedRepositoryPaths();
    for (const std::string& path : {std::string("index.json"), configuration.file, tokenizer.file, tokenizer.license}) {
        if (!std::binary_search(verified.begin(), verified.end(), path)) {
            notReadyEvidenceBinding("the fully verified tree omits a V4 runtime metadata file");
        }
    }
}

}  // namespace corvane
