#include "run-control/testing/DeepSeekV41ProductArtifact.hpp"

#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "run-control/testing/RepublishedArtifactFiles.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::runtimetesting {

namespace {

// The runnable unit preset of seed 11: chat controls in the tokenizer, a license, and the tokenizer
// and configuration pinned by index.json.
const std::filesystem::path& v41RunnableUnitArtifact() {
    static const std::filesystem::path folder = testing_support::cachedTestArtifact(
        {"v41-unit-runnable", "v41-tiny-generate unit seed 11 pairs runnable; layout 3"},
        [](const std::filesystem::path& into) {
            v41generator::V41TinyOptions options{v41generator::V41TinyPreset::unit, 11};
            options.runnable = true;
            (void)v41generator::writeV41TinyArtifact(v41generator::planV41TinyArtifact(options), into);
        });
    return folder;
}

}  // namespace

V41ProductArtifact::V41ProductArtifact() {
    testing_support::copyTestArtifact(v41RunnableUnitArtifact(), folder);
    // The files themselves name the release's source, as the runner compares them with the index.
    nameSourceInArtifactFiles(folder, release.sourceRepository, release.sourceRevision);
    index = ArtifactIndexIdentity::parse(readWholeFile((folder / "index.json").string(), testFileCap));
    // The generator states its own relationship and no declared totals; the publication states them.
    index.relationship = "byte-preserving repack";
    if (!index.declaredFileCount) index.declaredFileCount = 1;
    if (!index.declaredBytes) index.declaredBytes = 1;
}

ArtifactReference V41ProductArtifact::reference(const std::function<void(ArtifactVerificationEvidence&)>& edit) const {
    ArtifactReference reference;
    reference.root = folder;
    reference.runtimeAuthority =
        testing_support::authorityOverTree(location.path(), {"v41"}, [&](ArtifactVerificationEvidence& evidence) {
            evidence.model = ModelID::deepseekV41Flash;
            evidence.repository = {release.publicationRepository, v41ProductRevision};
            evidence.index = index;
            if (edit) edit(evidence);
        });
    return reference;
}

}  // namespace corvane::runtimetesting
