// The summary of a DeepSeek V4 unit manifest that model admission reads: decoded and checked against
// an index entry of the same unit.
#include "deepseek-v4/admission/ManifestSummary.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    DeepSeekV4ArtifactIndex index;
    index.sourceRepository = "corvane/v4-tiny";
    index.sourceRevision = "seed-7";
    const DeepSeekV4ArtifactIndex::Unit unit{.id = "layers03", .fileCount = 3, .bytes = 4096};
    fuzz::refusalsAllowed([&] { checkManifestAgainstIndex(text, unit, index); });
    return 0;
}
