// Qwen4 container manifest.json: decoding, the check against the tiny container's configuration
// and the lookups the container makes.
#include "fuzz/support/FuzzSupport.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static and declared ahead of the bound, so the tiny configuration is built once and outside
    // the first input's allocation bound.
    static const Qwen4Config config = Qwen4Config::load(qwen4testing::tinyConfigDocument({}).dump());
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const Qwen4Manifest manifest = Qwen4Manifest::decode(fuzz::asText(data, size));
        // A manifest that decodes may still fail this check; the separate scopes let the lookups
        // run on it anyway, each one whether or not the one before was refused.
        fuzz::refusalsAllowed([&] { manifest.check(config); });
        fuzz::refusalsAllowed([&] { (void)manifest.rowPageFile(); });
        fuzz::refusalsAllowed([&] { (void)manifest.tileFile("global00", "head"); });
        fuzz::refusalsAllowed([&] { (void)manifest.affineModule("model.embed_tokens"); });
        (void)manifest.streamTensors("layer00");
    });
    return 0;
}
