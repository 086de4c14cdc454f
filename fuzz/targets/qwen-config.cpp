// Qwen MoE config.json.
#include "fuzz/support/FuzzSupport.hpp"
#include "model-config/qwen/QwenMoEConfig.hpp"

using namespace corvane;

// Encoding and the projection summary run only on a config that decode accepted; a refusal at one
// step skips the steps after it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const auto config = QwenMoEConfig::decode(fuzz::asText(data, size));
        (void)config.encode();
        (void)config.expertProjectionSummary();
    });
    return 0;
}
