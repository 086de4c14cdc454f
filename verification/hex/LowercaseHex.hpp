// The lower-case hexadecimal text of a SHA-256 digest, as digest-plan identities, hashing passes
// and coded publication tables write it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane {

// Each of the 32 bytes as two lower-case hex digits, in order: 64 characters.
std::string lowercaseHex(std::span<const std::uint8_t, 32> digest);

}  // namespace corvane
