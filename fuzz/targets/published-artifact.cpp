// A published artifact: its index ("corvane-artifact.json" shapes: identity, coded publication
// table, the download plan's index claim, the folder verdict) and a layer-stream manifest loaded
// with the containers it names (the input carries the folder, fuzz::writeFolderFiles).
#include "fuzz/support/FuzzSupport.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "verification/coded/CodedPublicationTable.hpp"
#include "verification/destinations/ArtifactFolderIndexVerdict.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

using namespace corvane;

namespace {

// Built on the first call and then shared by every input, so its cost is paid once per process.
const CodedDecodeResources& resources() {
    static const CodedDecodeResources shared(CodedStagingBudget{1, 1, 1}, QoSClass::utility);
    return shared;
}

}  // namespace

// libFuzzer calls this once before the first input, so the shared resources are built outside the
// AllocationBound that each input sets up.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)resources();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const fuzz::ScratchFolder folder;
    const auto directory = folder.path() / "artifact";
    const auto parts = fuzz::writeFolderFiles(directory, "layer0-manifest.json", fuzz::asText(data, size));
    // The first part is the index or manifest text that all the parsers below read. It is taken
    // without a size check, so writeFolderFiles must return at least one part.
    const std::string_view document = parts[0];
    // Each reader has its own scope, because a text that one of them refuses may still be accepted
    // by the next.
    fuzz::refusalsAllowed([&] { (void)ArtifactIndexIdentity::parse(document); });
    fuzz::refusalsAllowed([&] { (void)ArtifactIndexIdentity::containerManifest(document); });
    fuzz::refusalsAllowed([&] { (void)CodedPublicationTable::fromIndexJSON(document); });
    fuzz::refusalsAllowed([&] { (void)IndexClaim::fromIndexJSON(document); });
    fuzz::refusalsAllowed([&] { (void)artifactFolderIndexVerdict(document, "owner/name", std::nullopt); });
    // This reads from the folder instead of the text in memory, so the file name must stay the one
    // passed to writeFolderFiles above.
    fuzz::refusalsAllowed([&] {
        (void)loadFlagshipLayerStreams((directory / "layer0-manifest.json").string(), std::nullopt, &resources(),
                                       TileDigestPolicy::verifyEveryLoad());
    });
    return 0;
}
