/*
 * Decides whether update checks run in this launch: the review flag is tested first, then the key
 * text is trimmed and decoded, and a missing or undecodable key counts as an unsigned build.
 */
#include "ui/shell/UpdateKey.hpp"

#include "platform/text/Base64.hpp"

namespace corvane {

std::string_view rawValue(SoftwareUpdaterState state) {
    switch (state) {
        case SoftwareUpdaterState::running:
            return "running";
        case SoftwareUpdaterState::unsignedBuild:
            return "unsignedBuild";
        case SoftwareUpdaterState::notThisLaunch:
            return "notThisLaunch";
    }
    return "unsignedBuild";
}

namespace {
bool updateKeyIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::optional<std::vector<std::uint8_t>> decodeUpdatePublicKey(std::string_view text) {
    while (!text.empty() && updateKeyIsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && updateKeyIsSpace(text.back())) text.remove_suffix(1);
    if (text == updateKeyPlaceholder || text.size() != 44) return std::nullopt;
    auto bytes = base64::decode(text);
    // The length test above does not settle the key size: 44 Base64 characters decode to 33 bytes
    // without padding, 32 with one "=" and 31 with two, so the decoded bytes are counted as well.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return bytes;
}

SoftwareUpdaterState softwareUpdaterState(bool isReviewLaunch, const std::optional<std::string>& publicKey) {
    if (isReviewLaunch) return SoftwareUpdaterState::notThisLaunch;
    if (!publicKey || !decodeUpdatePublicKey(*publicKey)) return SoftwareUpdaterState::unsignedBuild;
    return SoftwareUpdaterState::running;
}

}  // namespace corvane
