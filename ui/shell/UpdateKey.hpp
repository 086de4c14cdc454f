// Whether this build and launch check for updates: a review launch never does; otherwise the
// build's update-signing public key must be a real Ed25519 key (44 Base64 characters that decode
// to 32 bytes, not the build template's placeholder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class SoftwareUpdaterState { running, unsignedBuild, notThisLaunch };

std::string_view rawValue(SoftwareUpdaterState state);

inline constexpr std::string_view updateKeyPlaceholder = "REPLACE_WITH_SPARKLE_PUBLIC_ED_KEY";

// The 32 key bytes of `text` after trimming white space and newlines, or absent when the text is
// the placeholder, not 44 characters, not strict Base64, or not 32 bytes.
std::optional<std::vector<std::uint8_t>> decodeUpdatePublicKey(std::string_view text);

SoftwareUpdaterState softwareUpdaterState(bool isReviewLaunch, const std::optional<std::string>& publicKey);

}  // namespace corvane
