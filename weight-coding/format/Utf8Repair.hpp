// Reads bytes as UTF-8, replacing every ill-formed sequence with U+FFFD, so that bytes
// found in a file can be quoted in a message.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane {

std::string utf8Repaired(std::span<const std::uint8_t> bytes);

}  // namespace corvane
