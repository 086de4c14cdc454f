/*
 * Decides whether a model fits a device and converts that answer to and from JSON. The decision
 * compares the descriptor's measured minimum with the profile's memory budget, after ruling out
 * models that have no runner or no minimum. Byte counts are unsigned while headroom is signed, so
 * two helpers clamp the difference at the signed limits.
 */
#include "catalog/fitness/PlatformFitness.hpp"

#include <array>
#include <limits>

namespace corvane {

namespace {

// Listed in the order of the Verdict enumerators: rawValue indexes this table by the enumerator
// and decode casts an index back, so both must change together.
constexpr std::array<std::string_view, 4> verdictNames{"runnable", "runnableWithCaveats", "refused", "noRunner"};

std::int64_t cappedHeadroom(std::uint64_t difference) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return difference > largest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(difference);
}

std::int64_t negativeHeadroom(std::uint64_t shortfall) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Tested before the cast, as a larger shortfall has no positive signed form to negate.
    if (shortfall > largest) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(shortfall);
}

}  // namespace

std::string_view rawValue(PlatformFitness::Verdict verdict) { return verdictNames[static_cast<std::size_t>(verdict)]; }

PlatformFitness PlatformFitness::decode(const StrictReader& reader) {
    PlatformFitness result;
    const StrictReader verdict = reader.member("verdict");
    const std::string text = verdict.string();
    // A flag is needed because the verdict already holds a default, which could not be told from a
    // match.
    bool known = false;
    for (std::size_t i = 0; i < verdictNames.size(); ++i) {
        if (verdictNames[i] == text) {
            result.verdict = static_cast<Verdict>(i);
            known = true;
        }
    }
    if (!known) verdict.fail("one of \"runnable\", \"runnableWithCaveats\", \"refused\", \"noRunner\"");
    result.reason = reader.string("reason");
    result.requiredFreeBytes = reader.uint64("requiredFreeBytes");
    result.headroomBytes = reader.optionalInt64("headroomBytes");
    return result;
}

void to_json(nlohmann::json& json, const PlatformFitness& value) {
    json = nlohmann::json{
        {"verdict", std::string(rawValue(value.verdict))},
        {"reason", value.reason},
        {"requiredFreeBytes", value.requiredFreeBytes},
    };
    if (value.headroomBytes) json["headroomBytes"] = *value.headroomBytes;
}

PlatformFitness fitness(const ModelDescriptor& descriptor, const DeviceProfile& profile) {
    PlatformFitness result;
    // Set before the first rule, so every verdict carries the disk space, even when the model
    // cannot run.
    result.requiredFreeBytes = descriptor.totalBytes();
    const std::string& name = descriptor.displayName;
    const std::uint64_t budget = profile.processMemoryBudgetBytes;
    if (descriptor.runner == RunnerAvailability::none) {
        result.verdict = PlatformFitness::Verdict::noRunner;
        result.reason = name + " is published and downloadable, but no runner for it ships in this build.";
        return result;
    }
    // Without a minimum there is nothing to subtract from, so headroomBytes stays empty here, as
    // it does for a model with no runner.
    if (!descriptor.minimumBudgetBytes) {
        result.verdict = PlatformFitness::Verdict::runnableWithCaveats;
        result.reason = name + " has a runner but no measured minimum budget, so no fit can be stated.";
        return result;
    }
    const std::uint64_t minimum = *descriptor.minimumBudgetBytes;
    // Comparing first keeps both unsigned subtractions from wrapping. With a minimum of 8 and a
    // budget of 6, the shortfall of 2 is reported as headroom -2; a budget of exactly 8 passes
    // with headroom 0.
    if (budget < minimum) {
        result.verdict = PlatformFitness::Verdict::refused;
        result.reason = name + " has only ever run at " + std::to_string(minimum) + " bytes, and this device offers " +
                        std::to_string(budget) + ".";
        result.headroomBytes = negativeHeadroom(minimum - budget);
        return result;
    }
    result.headroomBytes = cappedHeadroom(budget - minimum);
    // Comes after the budget test, so an iOS device that is short of memory is refused outright,
    // and one that gets this caveat still reports its headroom.
    if (profile.platform == Platform::iOS && !profile.hasIncreasedMemoryLimitEntitlement) {
        result.verdict = PlatformFitness::Verdict::runnableWithCaveats;
        result.reason =
            name +
            " fits the reported budget, but without the increased-memory-limit entitlement iOS may lower it mid-run.";
        return result;
    }
    result.verdict = PlatformFitness::Verdict::runnable;
    result.reason = name + " has run at " + std::to_string(minimum) + " bytes and this device reports more.";
    return result;
}

}  // namespace corvane
