/*
 * Builds a republished V4 artifact whose files and in-memory index identity are kept in step, then
 * hands out references to it. The constructor copies the cached artifact, renames its source,
 * parses the index and last edits the configuration. Take a new reference after each later
 * configuration edit, because an earlier one was verified over the earlier files.
 */
#include "run-control/testing/DeepSeekV4ProductArtifact.hpp"

#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"
#include "run-control/testing/RepublishedArtifactFiles.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::runtimetesting {

namespace fs = std::filesystem;

V4ProductArtifact::V4ProductArtifact() {
    testing_support::copyTestArtifact(testing_v4::repackedArtifact(), folder);
    // The files themselves name the product's source, as the runner compares them with the index.
    nameSourceInArtifactFiles(folder, std::string(DeepSeekV4ProductTokenizer::sourceRepository));
    // Parsed after the renaming, so `index` holds the new source, and before the configuration
    // edit, which writes through `index.configuration`.
    index = ArtifactIndexIdentity::parse(readWholeFile((folder / "index.json").string(), testFileCap));
    rewriteConfiguration([](auto& c) { c["max_position_embeddings"] = 4096; });
}

void V4ProductArtifact::rewriteConfiguration(const std::function<void(nlohmann::json&)>& edit) {
    const std::string text = rewriteJSONFile(folder / "config.json", edit);
    index.configuration->bytes = text.size();
    index.configuration->sha256 = sha256Hex(text);
    // The same size and digest go into index.json, so the file and `index` agree on the new text.
    rewriteJSONFile(folder / "index.json", [&](nlohmann::json& i) {
        i["configuration"]["bytes"] = text.size();
        i["configuration"]["sha256"] = index.configuration->sha256;
    });
}

ArtifactReference V4ProductArtifact::reference(const std::function<void(ArtifactVerificationEvidence&)>& edit) const {
    ArtifactReference reference;
    reference.root = folder;
    reference.runtimeAuthority =
        testing_support::authorityOverTree(location.path(), {"v4"}, [&](ArtifactVerificationEvidence& evidence) {
            evidence.model = ModelID::deepseekV4Flash;
            evidence.repository = {std::string(DeepSeekV4ProductTokenizer::publicationRepository), v4ProductRevision};
            evidence.index = index;
            // Runs last, so a test can override what was filled in above; an empty function is
            // skipped, since calling it would throw.
            if (edit) edit(evidence);
        });
    return reference;
}

}  // namespace corvane::runtimetesting
