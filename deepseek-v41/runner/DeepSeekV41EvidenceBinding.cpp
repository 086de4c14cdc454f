#include "deepseek-v41/runner/DeepSeekV41EvidenceBinding.hpp"

#include <algorithm>
#include <string>

#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

[[noreturn]] void notReadyEvidenceBinding(const std::string& reason) {
    throw RunError(RunError::ArtifactNotReady{reason});
}

}  // namespace

void checkDeepSeekV41EvidenceBinding(const ArtifactRuntimeAuthority& authority,
                                     const std::vector<DeepSeekV41Release>& knownReleases) {
    const ArtifactVerificationEvidence& evidence = authority.evidence();
    if (evidence.model != ModelID::deepseekV41Flash) {
        notReadyEvidenceBinding("verification evidence belongs to " + evidence.model.rawValue +
                                ", not DeepSeek V4.1 Flash");
    }
    const ArtifactIndexIdentity& index = evidence.index;
    if (index.shape != ArtifactIndexShape::singleSourceUnits || index.repositories.size() != 1 ||
        !index.repositories.front().revision || index.repositories.front().revision->empty()) {
        throw RunError(RunError::ArtifactLayoutMismatch{ArtifactLayout::v41FlashUnitBundle, authority.rootURL()});
    }
    const ArtifactSourceRepo& repository = index.repositories.front();
    if (!index.configuration) notReadyEvidenceBinding("index.json does not bind a verified DeepSeek V4.1 config");
    if (!index.tokenizer) notReadyEvidenceBinding("index.json does not bind a verified DeepSeek V4.1 tokenizer");
    const ArtifactConfigurationIdentity& configuration = *index.configuration;
    const ArtifactTokenizerIdentity& tokenizer = *index.tokenizer;
    if (configuration.sourceRepo != repository.repoID || tokenizer.sourceRepo != repository.repoID ||
        configuration.sourceRevision != *repository.revision || tokenizer.sourceRevision != *repository.revision) {
        notReadyEvidenceBinding("the V4.1 config, tokenizer, and unit index do not share one source revision");
    }
    if (!DeepSeekV41Release::matching(knownReleases, repository.repoID, *repository.revision)) {
        notReadyEvidenceBinding("the container's weights, " + repository.repoID + "@" + *repository.revision +
                                ", are not a known DeepSeek V4.1 release");
    }
    const std::vector<std::string> verified = authority.verifiedRepositoryPaths();
    for (const std::string& path : {std::string("index.json"), configuration.file, tokenizer.file, tokenizer.license,
                                    std::string("inference-config.json")}) {
        if (!std::binary_search(verified.begin(), verified.end(), path)) {
            notReadyEvidenceBinding("the fully verified tree omits a V4.1 runtime metadata file");
        }
    }
}

}  // namespace corvane
