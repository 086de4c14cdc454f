// DeepSeek V4.1 unit manifests as the memory dial reads them: the block census and the globals of
// the same bytes (refusals allowed; nothing is opened).
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] { (void)DeepSeekV41MemoryDialInputs::blockCensus(text, "layers03"); });
    fuzz::refusalsAllowed([&] { (void)DeepSeekV41MemoryDialInputs::globals(text, "global00"); });
    return 0;
}
