// The reference programs' binary logits file: every step's logits as little-endian float64
// values, step after step, no header, written atomically.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/AtomicWrite.hpp"

namespace corvane::tools {

inline void writeReferenceLogits(const std::string& path, const std::vector<std::vector<double>>& steps) {
    std::string bytes;
    for (const auto& step : steps) {
        for (const double value : step) {
            const auto bits = std::bit_cast<std::uint64_t>(value);
            for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
        }
    }
    writeFileAtomically(path, bytes);
}

}  // namespace corvane::tools
