// DeepSeek V4 config.json: decoded, then checked into a configuration.
#include "fuzz/support/FuzzSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] { (void)DeepSeekV4Config::decode(text); });
    // Has its own refusalsAllowed, so load still sees the text when decode has refused it; in one
    // shared lambda the first refusal would skip it.
    fuzz::refusalsAllowed([&] { (void)DeepSeekV4Config::load(text); });
    return 0;
}
