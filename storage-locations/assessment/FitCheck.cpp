/*
 * Decides whether a model fits on a volume and converts that decision to and from JSON. The check
 * produces one verdict out of four, and the two query methods read only that verdict, never the
 * byte counts again. In JSON a verdict is an object whose single key names the case, and decoding
 * restores the stored verdict without working it out anew.
 */
#include "storage-locations/assessment/FitCheck.hpp"

#include <array>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/types/Overloaded.hpp"

namespace corvane {

// Declared bytes and margin are only weighed when there is no copy on disk. For 100 required bytes
// and a margin of 20, 90 available is short by 30, 120 fits with 0 to spare and 150 fits with 30.
FitCheck FitCheck::check(ModelID model, std::string displayName, std::uint64_t requiredBytes,
                         std::optional<std::uint64_t> bytesOnDisk, std::optional<std::int64_t> availableBytes,
                         std::uint64_t marginBytes) {
    FitCheck fit{std::move(model), std::move(displayName),           requiredBytes, false, marginBytes,
                 availableBytes,   FitVerdict{FitVerdict::Unknown{}}};
    // Presence of the value decides, not its size. The measured size replaces the declared one,
    // and the reported capacity is kept in the result although it plays no part.
    if (bytesOnDisk) {
        fit.requiredBytes = *bytesOnDisk;
        fit.requiredIsMeasured = true;
        fit.verdict = {FitVerdict::AlreadyHere{*bytesOnDisk}};
        return fit;
    }
    if (!availableBytes) {
        fit.verdict = {
            FitVerdict::Unknown{"the volume reported no available capacity, so its free space is not known"}};
    } else if (*availableBytes < 0) {
        // Negative values have to be caught before the cast to unsigned below, where -1 would turn
        // into the largest 64-bit number and fit anything.
        fit.verdict = {FitVerdict::Unknown{"the volume reported a negative available capacity"}};
    } else if (const auto need = checkedAdd(requiredBytes, marginBytes); !need) {
        fit.verdict = {FitVerdict::Unknown{"the model bytes plus the required margin overflow UInt64"}};
    } else if (const auto available = static_cast<std::uint64_t>(*availableBytes); available < *need) {
        fit.verdict = {FitVerdict::Short{*need - available}};
    } else {
        // The cast back cannot overflow: available came from a signed 64-bit value and need is no
        // larger than it.
        fit.verdict = {FitVerdict::Fits{static_cast<std::int64_t>(available - *need)}};
    }
    return fit;
}

// An unknown verdict counts as not fitting.
bool FitCheck::isFit() const noexcept {
    return std::holds_alternative<FitVerdict::AlreadyHere>(verdict.value) ||
           std::holds_alternative<FitVerdict::Fits>(verdict.value);
}

// Empty for an unknown verdict too, so an empty result alone does not mean that the model fits.
std::optional<std::uint64_t> FitCheck::shortfallBytes() const noexcept {
    if (const auto* missing = std::get_if<FitVerdict::Short>(&verdict.value)) return missing->byBytes;
    return std::nullopt;
}

FitVerdict FitVerdict::decode(const StrictReader& reader) {
    constexpr std::array<const char*, 4> names{"alreadyHere", "fits", "short", "unknown"};
    int found = 0;
    const char* name = nullptr;
    for (const char* candidate : names)
        if (reader.contains(candidate)) {
            ++found;
            name = candidate;
        }
    // This must not return: with no key found, name is still null, and with several it holds just
    // the last match.
    if (found != 1) reader.fail("Invalid number of keys found, expected one.");
    const StrictReader inner = reader.member(name);
    const std::string_view which = name;
    if (which == "alreadyHere") return {AlreadyHere{inner.uint64("bytesOnDisk")}};
    if (which == "fits") return {Fits{inner.int64("spareBytes")}};
    if (which == "short") return {Short{inner.uint64("byBytes")}};
    // Exactly one name matched, so the remaining case needs no test.
    return {Unknown{inner.string("reason")}};
}

// Every lambda returns the same json type, as std::visit requires. A shortfall of 30 becomes
// {"short": {"byBytes": 30}}. The keys must match the names in FitVerdict::decode.
void to_json(nlohmann::json& json, const FitVerdict& value) {
    json = std::visit(Overloaded{
                          [](const FitVerdict::AlreadyHere& c) {
                              return nlohmann::json{{"alreadyHere", {{"bytesOnDisk", c.bytesOnDisk}}}};
                          },
                          [](const FitVerdict::Fits& c) {
                              return nlohmann::json{{"fits", {{"spareBytes", c.spareBytes}}}};
                          },
                          [](const FitVerdict::Short& c) {
                              return nlohmann::json{{"short", {{"byBytes", c.byBytes}}}};
                          },
                          [](const FitVerdict::Unknown& c) {
                              return nlohmann::json{{"unknown", {{"reason", c.reason}}}};
                          },
                      },
                      value.value);
}

// Braced values are evaluated left to right, so with several bad members the first in this order
// is the one reported.
FitCheck FitCheck::decode(const StrictReader& reader) {
    return FitCheck{ModelID::decode(reader.member("model")),
                    reader.string("displayName"),
                    reader.uint64("requiredBytes"),
                    reader.boolean("requiredIsMeasured"),
                    reader.uint64("marginBytes"),
                    reader.optionalInt64("availableBytes"),
                    FitVerdict::decode(reader.member("verdict"))};
}

void to_json(nlohmann::json& json, const FitCheck& value) {
    json = nlohmann::json{{"model", value.model},
                          {"displayName", value.displayName},
                          {"requiredBytes", value.requiredBytes},
                          {"requiredIsMeasured", value.requiredIsMeasured},
                          {"marginBytes", value.marginBytes},
                          {"verdict", value.verdict}};
    if (value.availableBytes) json["availableBytes"] = *value.availableBytes;
}

}  // namespace corvane
