/*
 * Gives failure categories and message roles their stored names, and works out a reply's bytes per
 * token from its run's telemetry.
 */
#include "conversations/documents/Message.hpp"

#include <array>
#include <utility>

namespace corvane {
namespace {

// One table serves both directions. A category without a row would be written as "unknown" and
// read back as that category, so a new one needs a row and a larger count.
constexpr std::array<std::pair<MessageFailure, std::string_view>, 8> messageFailureNames{{
    {MessageFailure::stopped, "stopped"},
    {MessageFailure::interrupted, "interrupted"},
    {MessageFailure::retryAfterStorageReturns, "retryAfterStorageReturns"},
    {MessageFailure::verifyModelFiles, "verifyModelFiles"},
    {MessageFailure::reviewModel, "reviewModel"},
    {MessageFailure::adjustChatSettings, "adjustChatSettings"},
    {MessageFailure::informational, "informational"},
    {MessageFailure::unknown, "unknown"},
}};

}  // namespace

std::string_view rawValue(MessageFailure failure) {
    for (const auto& [value, name] : messageFailureNames)
        if (value == failure) return name;
    return "unknown";
}

std::optional<MessageFailure> messageFailureFromRawValue(std::string_view text) {
    for (const auto& [value, name] : messageFailureNames)
        if (name == text) return value;
    return std::nullopt;
}

std::string_view rawValue(Message::Role role) { return role == Message::Role::user ? "user" : "assistant"; }

std::optional<Message::Role> messageRoleFromRawValue(std::string_view text) {
    if (text == "user") return Message::Role::user;
    if (text == "assistant") return Message::Role::assistant;
    return std::nullopt;
}

std::optional<std::uint64_t> MessageTelemetry::bytesPerTokenFrom(const RunTelemetry& telemetry,
                                                                 std::int64_t generatedTokenCount) {
    // Without a reported count, one less than the generated tokens is used: 5 gives 4, while 1 or
    // 0 gives 0 and so no result.
    const std::int64_t decoded = telemetry.decodeTokensCompleted.value_or(
        generatedTokenCount > 1 ? generatedTokenCount - 1 : 0);
    // Also keeps the division below from a zero divisor and the cast from a negative count.
    if (!telemetry.isByteAccountingReported() || decoded <= 0) return std::nullopt;
    // A figure the run reported itself wins over the derived one.
    if (telemetry.bytesPerToken) return telemetry.bytesPerToken;
    if (telemetry.completedTokenBytes && telemetry.prefillBytes) {
        if (const auto decodeBytes = telemetry.completedTokenBytes->delta(*telemetry.prefillBytes)) {
            // Whole-number division drops the remainder: 1000 bytes over 3 tokens gives 333.
            return decodeBytes->totalBytesRead / static_cast<std::uint64_t>(decoded);
        }
    }
    return std::nullopt;
}

}  // namespace corvane
