// Whether one catalog model fits on one volume: already there, fits with the margin (and what is
// left), short by some bytes, or not decidable (with the reason).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct FitVerdict {
    struct AlreadyHere {
        std::uint64_t bytesOnDisk = 0;
        bool operator==(const AlreadyHere&) const = default;
    };
    struct Fits {
        std::int64_t spareBytes = 0;
        bool operator==(const Fits&) const = default;
    };
    struct Short {
        std::uint64_t byBytes = 0;
        bool operator==(const Short&) const = default;
    };
    struct Unknown {
        std::string reason;
        bool operator==(const Unknown&) const = default;
    };
    std::variant<AlreadyHere, Fits, Short, Unknown> value;

    bool operator==(const FitVerdict&) const = default;

    // Exactly one case-name member (others ignored); otherwise a StrictReadError whose expectation
    // reads "Invalid number of keys found, expected one.".
    static FitVerdict decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const FitVerdict& value);

struct FitCheck {
    ModelID model;
    std::string displayName;
    std::uint64_t requiredBytes = 0;
    bool requiredIsMeasured = false;
    std::uint64_t marginBytes = 0;
    std::optional<std::int64_t> availableBytes;
    FitVerdict verdict{FitVerdict::Unknown{}};

    // The fit rule: a copy on disk is already here whatever the space; otherwise the reported
    // capacity against the declared bytes plus the margin.
    static FitCheck check(ModelID model, std::string displayName, std::uint64_t requiredBytes,
                          std::optional<std::uint64_t> bytesOnDisk, std::optional<std::int64_t> availableBytes,
                          std::uint64_t marginBytes);

    bool isFit() const noexcept;
    std::optional<std::uint64_t> shortfallBytes() const noexcept;

    bool operator==(const FitCheck&) const = default;
    static FitCheck decode(const StrictReader& reader);
};

// "availableBytes" left out when absent.
void to_json(nlohmann::json& json, const FitCheck& value);

}  // namespace corvane
