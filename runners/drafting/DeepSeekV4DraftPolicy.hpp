// Whether a DeepSeek V4 run would draft, from two diagnostic environment variables: off, prompt
// lookup with the orders [3, 2], or forced with a fallback token. No run reads it today: setting
// the variables changes no run.
//
// "CORVANE_V4_DRAFT" (absent: "0"), trimmed of spaces and tabs and lowercased: "", "0", "off",
// "false" -> off; "1", "on", "true" -> prompt lookup; "force", "forced" -> forced, with the fallback
// token read unchanged from "CORVANE_V4_DRAFT_FALLBACK_TOKEN" (absent: "0"): an optional sign, then
// decimal digits, within the signed 64-bit range and not negative. Anything else is refused.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

class DeepSeekV4DraftPolicyError : public std::runtime_error {
public:
    struct Invalid {
        std::string variable;
        std::string value;
        bool operator==(const Invalid&) const = default;
    };
    using Case = std::variant<Invalid>;

    explicit DeepSeekV4DraftPolicyError(Case errorCase);
    const Case& errorCase() const noexcept { return case_; }
    // name + "=" + value + " is not a value this runner accepts"
    static std::string describe(const Case& errorCase);
    bool operator==(const DeepSeekV4DraftPolicyError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

struct DeepSeekV4DraftPolicy {
    struct PromptLookup {
        std::vector<std::int64_t> orders;
        bool operator==(const PromptLookup&) const = default;
    };
    struct Forced {
        std::int64_t fallbackTokenID = 0;
        std::vector<std::int64_t> orders;
        bool operator==(const Forced&) const = default;
    };
    struct Off {
        bool operator==(const Off&) const = default;
    };

    static constexpr std::string_view environmentKey = "CORVANE_V4_DRAFT";
    static constexpr std::string_view fallbackTokenKey = "CORVANE_V4_DRAFT_FALLBACK_TOKEN";

    std::variant<PromptLookup, Forced, Off> value = Off{};

    // Throws DeepSeekV4DraftPolicyError (invalid) for a value it does not accept.
    static DeepSeekV4DraftPolicy fromEnvironment(const std::map<std::string, std::string>& environment);
    bool isEnabled() const { return !std::holds_alternative<Off>(value); }
    bool operator==(const DeepSeekV4DraftPolicy&) const = default;
};

}  // namespace corvane
