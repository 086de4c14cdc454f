// DeepSeek V4 artifact "index.json": decoded against a four-layer and a sixty-one-layer model.
#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] { (void)DeepSeekV4ArtifactIndex::decode(text, 4); });
    fuzz::refusalsAllowed([&] { (void)DeepSeekV4ArtifactIndex::decode(text, 61); });
    return 0;
}
