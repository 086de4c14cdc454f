#include "run-control/testing/DeepSeekV4ProductArtifact.hpp"

#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::runtimetesting {

namespace fs = std::filesystem;

V4ProductArtifact::V4ProductArtifact() {
    testing_support::copyTestArtifact(testing_v4::repackedArtifact(), folder);
    index = ArtifactIndexIdentity::parse(readWholeFile((folder / "index.json").string(), testFileCap));
    const std::string source(DeepSeekV4ProductTokenizer::sourceRepository);
    index.repositories.front().repoID = source;
    index.tokenizer->sourceRepo = source;
    index.configuration->sourceRepo = source;
    rewriteConfiguration([](auto& c) { c["max_position_embeddings"] = 4096; });
}

void V4ProductArtifact::rewriteConfiguration(const std::function<void(nlohmann::json&)>& edit) {
    const fs::path path = folder / "config.json";
    auto document = parseBoundedJSON<nlohmann::json>(readWholeFile(path.string(), testFileCap));
    edit(document);
    const std::string text = document.dump();
    fs::remove(path);
    writeFileAtomically(path.string(), std::string_view(text));
    index.configuration->bytes = text.size();
    index.configuration->sha256 = sha256Hex(text);
}

ArtifactReference V4ProductArtifact::reference(const std::function<void(ArtifactVerificationEvidence&)>& edit) const {
    ArtifactReference reference;
    reference.root = folder;
    reference.runtimeAuthority =
        testing_support::authorityOverTree(location.path(), {"v4"}, [&](ArtifactVerificationEvidence& evidence) {
            evidence.model = ModelID::deepseekV4Flash;
            evidence.repository = {std::string(DeepSeekV4ProductTokenizer::publicationRepository), v4ProductRevision};
            evidence.index = index;
            if (edit) edit(evidence);
        });
    return reference;
}

}  // namespace corvane::runtimetesting
