// The float64 DeepSeek V4 reference's own safetensors header reader: the JSON header text checked
// against a data section of 4096 bytes, every entry's type, shape and range.
#include "deepseek-v4/reference/V4ReferenceCheckpoint.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const auto entries =
            v4reference::decodeV4ReferenceHeader(std::string(reinterpret_cast<const char*>(data), size), 4096);
        for (const auto& named : entries) {
            if (named.second.end > 4096 || named.second.end < named.second.begin) __builtin_trap();
        }
    });
    return 0;
}
