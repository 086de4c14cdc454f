// Kimi K3 config.json.
#include "fuzz/support/FuzzSupport.hpp"
#include "model-config/k3/TinyK3Config.hpp"

using namespace corvane;

// A refusal by load is an accepted outcome here, so malformed text goes in without being filtered
// first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] { (void)TinyK3Config::load(fuzz::asText(data, size)); });
    return 0;
}
