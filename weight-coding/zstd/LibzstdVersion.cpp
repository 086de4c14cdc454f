/*
 * Passes on the shim's version and context size, and formats the version as text.
 */
#include "weight-coding/zstd/LibzstdVersion.hpp"

#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane {

unsigned libzstdVersionNumber() { return corvane_zstd_version(); }

std::string libzstdVersionString() {
    // Two decimal digits each for minor and patch: 10507 gives "1.5.7".
    const unsigned v = libzstdVersionNumber();
    return std::to_string(v / 10000) + "." + std::to_string((v / 100) % 100) + "." + std::to_string(v % 100);
}

std::uint64_t libzstdDecodingContextBytes() { return corvane_zstd_dctx_size(); }

}  // namespace corvane
