// Packing 32-bit floats as raw little-endian bytes (four per value, no header), as trace tensor
// files, probe files and logits dumps store them and as logits digests read them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace corvane {

// Four little-endian bytes per value, in order, whatever the host's byte order; throws
// std::length_error when the bytes would not fit in memory.
std::vector<std::byte> float32LittleEndianData(std::span<const float> values);

}  // namespace corvane
