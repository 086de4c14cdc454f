/*
 * Builds the profile of the running machine and converts profiles to and from JSON. The platform
 * travels as a text, written by rawValue and matched against the same three texts on reading, so a
 * new platform needs both places changed.
 */
#include "catalog/fitness/DeviceProfile.hpp"

#include "platform/device/MemoryFacts.hpp"

namespace corvane {

std::string_view rawValue(Platform platform) {
    switch (platform) {
        case Platform::macOS:
            return "macOS";
        case Platform::iOS:
            return "iOS";
        case Platform::linux_:
            return "linux";
    }
    // Reached only by a value outside the enumeration, which gets an empty text.
    return {};
}

bool isDesktop(Platform platform) { return platform != Platform::iOS; }

DeviceProfile DeviceProfile::current() {
    // Passes the real memory reading as the probe, so both overloads fill the profile through the
    // same code.
    return current([] { return physicalMemoryBytes(); });
}

DeviceProfile DeviceProfile::current(const std::function<std::uint64_t()>& physicalMemory) {
    DeviceProfile profile;
    profile.platform = Platform::linux_;
    // The probe's answer is taken unchanged as the budget. processLimitBytes is not set and stays
    // empty.
    profile.processMemoryBudgetBytes = physicalMemory();
    profile.hasMLXGPU = false;
    profile.hasIncreasedMemoryLimitEntitlement = false;
    return profile;
}

DeviceProfile DeviceProfile::decode(const StrictReader& reader) {
    DeviceProfile profile;
    // Kept as its own reader so that an unknown text is refused at this member, not at the whole
    // record.
    const StrictReader platform = reader.member("platform");
    const std::string text = platform.string();
    if (text == "macOS") {
        profile.platform = Platform::macOS;
    } else if (text == "iOS") {
        profile.platform = Platform::iOS;
    } else if (text == "linux") {
        profile.platform = Platform::linux_;
    } else {
        platform.fail("one of \"macOS\", \"iOS\", \"linux\"");
    }
    profile.processMemoryBudgetBytes = reader.uint64("processMemoryBudgetBytes");
    profile.hasMLXGPU = reader.boolean("hasMLXGPU");
    profile.hasIncreasedMemoryLimitEntitlement = reader.boolean("hasIncreasedMemoryLimitEntitlement");
    profile.processLimitBytes = reader.optionalUInt64("processLimitBytes");
    return profile;
}

void to_json(nlohmann::json& json, const DeviceProfile& value) {
    json = nlohmann::json{
        {"platform", std::string(rawValue(value.platform))},
        {"processMemoryBudgetBytes", value.processMemoryBudgetBytes},
        {"hasMLXGPU", value.hasMLXGPU},
        {"hasIncreasedMemoryLimitEntitlement", value.hasIncreasedMemoryLimitEntitlement},
    };
    // Written only when known, so a missing limit is not confused with a limit of 0.
    if (value.processLimitBytes) json["processLimitBytes"] = *value.processLimitBytes;
}

}  // namespace corvane
