/*
 * Decides what a downloaded feed means for the running version. evaluateUpdateFeed() checks the
 * signature over the raw bytes, then parses the JSON, validates its two fields and compares
 * versions. A failure at any of these steps gives the same unverifiable outcome, so callers need
 * no separate error path.
 */
#include "ui/shell/UpdateFeed.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/BoundedJSONParse.hpp"
#include "platform/net/URL.hpp"

namespace corvane {

std::string UpdateCheckOutcome::message() const {
    switch (kind) {
        case Kind::available:
            // The version is left blank if an available outcome carries no feed.
            return "Corvane " + (feed ? feed->version : std::string()) + " is available.";
        case Kind::upToDate:
            return "Corvane is up to date.";
        case Kind::unverifiable:
            return "The update feed could not be verified.";
    }
    return "The update feed could not be verified.";
}

bool verifyEd25519(std::string_view message, std::string_view signature, std::span<const std::uint8_t> publicKey) {
    // Ed25519 uses a 32-byte public key and a 64-byte signature, both raw here, so a signature in
    // hex or base64 text is refused by its length.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 hashes internally and OpenSSL accepts no
    // separate digest for it.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL returns 1 for a match, and 0 or a negative value otherwise; testing for 1 keeps an
    // error from counting as success.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

namespace {
// Splits "1.10.2" into 1, 10 and 2. Empty parts, signs, spaces, suffixes such as "2-beta" and
// numbers too large for 64 bits make the whole text invalid.
std::optional<std::vector<std::uint64_t>> updateFeedVersionParts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? text.size() - start : dot - start);
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        // After a trailing dot, start equals the text's length; substr() then yields an empty
        // part, which is rejected on the next pass.
        start = dot + 1;
    }
}
}  // namespace

// Compares numerically, part by part, so "1.10" is newer than "1.9". Missing parts count as zero,
// making "1.2" equal to "1.2.0". No value means that either text is malformed, which is different
// from equal.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    const auto left = updateFeedVersionParts(a);
    const auto right = updateFeedVersionParts(b);
    if (!left || !right) return std::nullopt;
    const std::size_t count = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t x = i < left->size() ? (*left)[i] : 0;
        const std::uint64_t y = i < right->size() ? (*right)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

UpdateCheckOutcome evaluateUpdateFeed(std::string_view feedBytes, std::string_view signature,
                                      std::span<const std::uint8_t> publicKey, std::string_view currentVersion) {
    const UpdateCheckOutcome unverifiable;
    if (feedBytes.size() > maximumUpdateFeedBytes) return unverifiable;
    // Comes before parsing, so the JSON parser sees only bytes signed with the matching key. Even
    // a whitespace change to the feed needs a new signature.
    if (!verifyEd25519(feedBytes, signature, publicKey)) return unverifiable;
    UpdateFeed feed;
    try {
        const auto document = parseBoundedJSON<nlohmann::json>(feedBytes);
        if (!document.is_object()) return unverifiable;
        const auto version = document.find("version");
        const auto notes = document.find("notes");
        if (version == document.end() || !version->is_string() || notes == document.end() || !notes->is_string()) {
            return unverifiable;
        }
        feed = {version->get<std::string>(), notes->get<std::string>()};
    } catch (const std::exception&) {
        return unverifiable;
    }
    const auto link = URL::parse(feed.notes);
    // The notes link must be https, or the whole feed is refused, even when its version is newer.
    if (!link || link->scheme() != "https") return unverifiable;
    const auto order = compareVersions(feed.version, currentVersion);
    if (!order) return unverifiable;
    // An equal or older feed version counts as up to date: feed "1.2.0" against current "1.3.0"
    // gives -1, so no downgrade is offered.
    if (*order > 0) return {UpdateCheckOutcome::Kind::available, feed};
    return {UpdateCheckOutcome::Kind::upToDate, std::nullopt};
}

}  // namespace corvane
