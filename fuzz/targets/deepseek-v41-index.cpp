// DeepSeek V4.1 artifact index: decoded and checked, unit names classified, metadata names tested.
#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] { (void)DeepSeekV41ArtifactIndex::load(text); });
    (void)isIndexSafeComponent(text);
    return 0;
}
