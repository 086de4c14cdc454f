// Bytes read as UTF-8 with every ill-formed sequence replaced by U+FFFD, so that bytes found in a
// file, a device name or a peer's reply can be quoted as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// Well-formed sequences are kept byte for byte (a U+FFFD already in the text stays one); each
// maximal ill-formed subpart becomes one U+FFFD, the Unicode standard's recommended practice: a
// truncated sequence costs one replacement, a stray byte one each.
std::string repairedUtf8(std::string_view bytes);
std::string repairedUtf8(std::span<const std::uint8_t> bytes);

}  // namespace corvane
