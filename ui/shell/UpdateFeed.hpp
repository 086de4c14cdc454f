// Reading a signed update feed: the feed is a JSON object {"version", "notes"} whose bytes carry an
// Ed25519 signature (the 64 raw bytes of "<feed>.sig"). A feed is believed only when the signature
// verifies under the build's key, the version is dotted decimal and the notes link is https.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// The largest feed (and signature) body a check reads.
inline constexpr std::size_t maximumUpdateFeedBytes = 64 * 1024;

struct UpdateFeed {
    std::string version;
    std::string notes;
    bool operator==(const UpdateFeed&) const = default;
};

struct UpdateCheckOutcome {
    enum class Kind { available, upToDate, unverifiable };
    Kind kind = Kind::unverifiable;
    // Present for `available`.
    std::optional<UpdateFeed> feed;

    // "Corvane 1.2 is available.", "Corvane is up to date." or "The update feed could not be verified."
    std::string message() const;
    bool operator==(const UpdateCheckOutcome&) const = default;
};

// True when `signature` is a valid Ed25519 signature of `message` under the 32-byte `publicKey`.
bool verifyEd25519(std::string_view message, std::string_view signature, std::span<const std::uint8_t> publicKey);

// Negative, zero or positive as dotted decimal version `a` is older, equal or newer than `b`
// (missing components count as 0); absent when either is not dotted decimal.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// What a check concludes from the feed's bytes and signature.
UpdateCheckOutcome evaluateUpdateFeed(std::string_view feedBytes, std::string_view signature,
                                      std::span<const std::uint8_t> publicKey, std::string_view currentVersion);

}  // namespace corvane
