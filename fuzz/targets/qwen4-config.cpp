// Qwen4 config.json with its quantization map.
#include "fuzz/support/FuzzSupport.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"

using namespace corvane;

// Each run makes one load from the raw text, and a refused document counts as a normal result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] { (void)Qwen4Config::load(fuzz::asText(data, size)); });
    return 0;
}
