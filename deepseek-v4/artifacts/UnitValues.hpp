// Small helpers the V4 unit readers share: shapes as message text and as array shapes, and the
// form of a manifest's SHA-256.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane::deepseek_v4 {

// "[129280, 4096]".
std::string printedShape(const std::vector<std::int64_t>& shape);
// The shape as the array library takes it (every dimension already known to fit 32 bits).
tensor::Shape arrayShape(const std::vector<std::int64_t>& shape);
// Exactly 64 characters of 0-9 and a-f.
bool isCanonicalSHA256(const std::optional<std::string>& digest);

}  // namespace corvane::deepseek_v4
