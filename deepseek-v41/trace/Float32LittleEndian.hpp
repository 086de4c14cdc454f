// Packing 32-bit floats as raw little-endian bytes (four per value, no header), as trace tensor
// files and logits dumps store them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

std::vector<std::uint8_t> float32LittleEndianData(std::span<const float> values);

}  // namespace corvane
