// The byte arrays that the sequence-state store takes and gives back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

using SequenceBytes = std::vector<std::uint8_t>;
using SequenceByteView = std::span<const std::uint8_t>;

}  // namespace corvane
