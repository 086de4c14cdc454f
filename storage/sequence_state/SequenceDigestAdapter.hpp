// Temporary: SHA-256 through OpenSSL until the storage core's own hasher is available.
#pragma once

#include "storage/sequence_state/SequenceBytes.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace corvane::sequence_digest {

std::array<std::uint8_t, 32> sha256(std::initializer_list<SequenceByteView> parts);

} // namespace corvane::sequence_digest
