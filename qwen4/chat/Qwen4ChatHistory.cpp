/*
 * Chains SHA-256 digests so that a key depends on the effort and on each earlier message in order;
 * the first message passes the root key as `after`.
 */
#include "qwen4/chat/Qwen4ChatHistory.hpp"

#include "storage/hashing/SHA256.hpp"

namespace corvane::Qwen4ChatHistory {

namespace {

constexpr char zero = '\0';

}  // namespace

std::string rootKey(std::string_view effort) {
    SHA256::Hasher hasher;
    hasher.update(std::string_view("corvane-qwen4-chat-v1"));
    hasher.update(&zero, 1);
    hasher.update(effort);
    const auto digest = hasher.finalize();
    return hexString(std::span<const std::uint8_t>(digest));
}

// The zero bytes mark where fields end: role "ab" with text "c" and role "a" with text "bc" would
// otherwise hash alike.
std::string key(std::string_view after, std::string_view role, std::string_view text) {
    SHA256::Hasher hasher;
    hasher.update(after);
    hasher.update(&zero, 1);
    hasher.update(role);
    hasher.update(&zero, 1);
    hasher.update(text);
    const auto digest = hasher.finalize();
    return hexString(std::span<const std::uint8_t>(digest));
}

}  // namespace corvane::Qwen4ChatHistory
