// What the catalog knows of the device a model would run on: platform, the memory the process may
// plan to use, whether the tensor library has a GPU, and the platform's memory-limit facts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

// "linux" is a desktop platform and is treated like macOS wherever a rule tells desktops from
// iOS.
enum class Platform { macOS, iOS, linux_ };

std::string_view rawValue(Platform platform);
bool isDesktop(Platform platform);

struct DeviceProfile {
    Platform platform = Platform::linux_;
    std::uint64_t processMemoryBudgetBytes = 0;
    bool hasMLXGPU = false;
    bool hasIncreasedMemoryLimitEntitlement = false;
    std::optional<std::uint64_t> processLimitBytes;

    bool operator==(const DeviceProfile&) const = default;

    // This machine: "linux"; physical memory capped by the cgroup limit; no GPU (the tensor
    // library runs on the CPU); no entitlement; no process limit stated.
    static DeviceProfile current();
    // The same from an injected physical-memory probe.
    static DeviceProfile current(const std::function<std::uint64_t()>& physicalMemory);

    static DeviceProfile decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const DeviceProfile& value);

}  // namespace corvane
