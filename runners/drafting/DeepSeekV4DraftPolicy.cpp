/*
 * Turns the environment map into one of three drafting modes. The mode word is normalised first,
 * and the fallback token is looked up only when that word asks for forced drafting, so a bad token
 * under another mode goes unnoticed. A refused value leaves as an error that carries the
 * variable's name and text.
 */
#include "runners/drafting/DeepSeekV4DraftPolicy.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace corvane {

namespace {

const std::vector<std::int64_t> lookupOrders{3, 2};

// Lowercases ASCII letters only, whatever the locale; text of nothing but spaces and tabs becomes
// empty.
std::string trimmedLowercase(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    std::string value(text.substr(first, last - first + 1));
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return value;
}

// The fallback stands in only for a missing key: a variable set to nothing yields the empty
// string.
std::string valueOr(const std::map<std::string, std::string>& environment, std::string_view key, std::string fallback) {
    const auto found = environment.find(std::string(key));
    return found == environment.end() ? std::move(fallback) : found->second;
}

// An optional sign, then decimal digits only, in range and not negative.
std::optional<std::int64_t> fallbackToken(std::string_view text) {
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Requiring digits here also stops a second sign, as in "+-5", which from_chars would read as
    // -5.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // "-0" passes as 0, while "-5" is refused.
    if (negative && value != 0) return std::nullopt;
    return value;
}

}  // namespace

// The base class is initialised first, so describe reads the case before it is moved into the
// member.
DeepSeekV4DraftPolicyError::DeepSeekV4DraftPolicyError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string DeepSeekV4DraftPolicyError::describe(const Case& errorCase) {
    const auto& invalid = std::get<Invalid>(errorCase);
    return invalid.variable + "=" + invalid.value + " is not a value this runner accepts";
}

DeepSeekV4DraftPolicy DeepSeekV4DraftPolicy::fromEnvironment(const std::map<std::string, std::string>& environment) {
    const std::string mode = trimmedLowercase(valueOr(environment, environmentKey, "0"));
    if (mode.empty() || mode == "0" || mode == "off" || mode == "false") return {Off{}};
    if (mode == "1" || mode == "on" || mode == "true") return {PromptLookup{lookupOrders}};
    if (mode == "force" || mode == "forced") {
        const std::string text = valueOr(environment, fallbackTokenKey, "0");
        const auto token = fallbackToken(text);
        if (!token) {
            throw DeepSeekV4DraftPolicyError(DeepSeekV4DraftPolicyError::Invalid{std::string(fallbackTokenKey), text});
        }
        return {Forced{*token, lookupOrders}};
    }
    // The error shows the trimmed, lowercased word, so " Maybe " is reported as "maybe".
    throw DeepSeekV4DraftPolicyError(DeepSeekV4DraftPolicyError::Invalid{std::string(environmentKey), mode});
}

}  // namespace corvane
