// A safetensors file opened from a scratch file: the length prefix, the JSON header and its
// tensor records; then the bytes of every listed tensor read back.
#include "fuzz/support/FuzzSupport.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const fuzz::ScratchFolder folder;
    const auto path = folder.write("model.safetensors", std::span(data, size));
    fuzz::refusalsAllowed([&] {
        const auto file = SafetensorsFile::open(path);
        for (const auto& named : file.tensors()) {
            fuzz::refusalsAllowed([&] { (void)file.resolvedRange(named.first); });
            fuzz::refusalsAllowed([&] { (void)named.second.elementCount(); });
        }
    });
    return 0;
}
