/*
 * Builds the allowances a memory plan is priced against and settles the two limits a policy may
 * leave unstated. A known process limit leads to the smaller cache allowance and a scaled-down
 * ceiling; without one the Mac values apply. The effective getters look at the policy's own value
 * first and ask the machine only when it is absent. Encoding and decoding share one key table, so
 * both directions use the same names.
 */
#include "qwen4/runner/Qwen4MemoryPolicy.hpp"

#include "runners/StatedDeviceCeiling.hpp"
#include "runners/documents/RecordKeys.hpp"
#include "runs/memory/ByteArithmetic.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t macCacheBytes = 512'000'000;
constexpr std::uint64_t deviceCacheBytes = 256'000'000;

// Leaves the position, pass, buffer, read-ahead and head-window fields absent, so a built-in
// policy overrides none of the planner's choices.
Qwen4MemoryPolicy builtIn(std::string name, std::uint64_t cacheBytes, std::optional<std::uint64_t> ceiling) {
    Qwen4MemoryPolicy policy;
    policy.name = std::move(name);
    policy.transientExecutionBytes = Qwen4MemoryPolicy::defaultTransientExecutionBytes;
    policy.mlxCacheBytes = cacheBytes;
    policy.rollbackWindow = 0;
    policy.activationBytes = 2;
    policy.deviceCeilingBytes = ceiling;
    return policy;
}

}  // namespace

std::uint64_t Qwen4MemoryPolicy::scaledCeilingBytes(std::uint64_t memoryBytes) {
    return StatedDeviceCeiling::statedBytes(memoryBytes);
}

Qwen4MemoryPolicy Qwen4MemoryPolicy::mac(std::optional<std::uint64_t> deviceCeilingBytes) {
    return builtIn(macName, macCacheBytes, deviceCeilingBytes);
}

// The ceiling is scaled from physical memory: 12,884,901,888 bytes give 11,600,000,000.
Qwen4MemoryPolicy Qwen4MemoryPolicy::device(std::string name, std::uint64_t physicalMemoryBytes) {
    return builtIn(std::move(name), deviceCacheBytes, scaledCeilingBytes(physicalMemoryBytes));
}

Qwen4MemoryPolicy Qwen4MemoryPolicy::current() { return forStatedCeiling(StatedDeviceCeiling::processLimitBytes()); }

Qwen4MemoryPolicy Qwen4MemoryPolicy::forStatedCeiling(const std::optional<std::uint64_t>& statedCeiling) {
    if (!statedCeiling) return mac();
    return builtIn("iOS", deviceCacheBytes, scaledCeilingBytes(*statedCeiling));
}

Qwen4MemoryPolicy Qwen4MemoryPolicy::forDeviceProfile(const DeviceProfile& profile) {
    // Without a process limit the profile's memory budget becomes the ceiling as it stands,
    // unscaled. With one, that budget is not consulted.
    if (!profile.processLimitBytes) return mac(profile.processMemoryBudgetBytes);
    return builtIn("iOS", deviceCacheBytes, scaledCeilingBytes(*profile.processLimitBytes));
}

Qwen4MemoryPolicy Qwen4MemoryPolicy::withMaximumPositions(std::int64_t positions) const {
    Qwen4MemoryPolicy copy = *this;
    copy.maximumPositions = positions;
    return copy;
}

std::uint64_t Qwen4MemoryPolicy::effectiveDeviceCeilingBytes() const {
    // Presence is tested, not the value, so a stated ceiling of 0 stays 0 and does not fall back
    // to the machine's memory.
    if (deviceCeilingBytes) return *deviceCeilingBytes;
    return static_cast<std::uint64_t>(tensor::device_info(tensor::Device(tensor::Device::cpu)).memorySize);
}

std::uint64_t Qwen4MemoryPolicy::effectiveMaximumBufferBytes() const {
    if (maximumBufferBytes) return *maximumBufferBytes;
    // Only the device's answer is kept in the static; a policy's stated limit has already returned
    // above and never reaches it. A missing or zero answer becomes the 64-bit maximum, since a
    // limit of 0 would refuse every array.
    static const std::uint64_t deviceLimit = GPUResidencyLimits::current().maximumBufferBytes.value_or(bytes::maxU64);
    return deviceLimit == 0 ? bytes::maxU64 : deviceLimit;
}

namespace {

const auto& policyKeys() {
    static const RecordKeys keys{
        recordKey("name", &Qwen4MemoryPolicy::name),
        recordKey("transientExecutionBytes", &Qwen4MemoryPolicy::transientExecutionBytes),
        recordKey("mlxCacheBytes", &Qwen4MemoryPolicy::mlxCacheBytes),
        recordKey("maximumPositions", &Qwen4MemoryPolicy::maximumPositions),
        recordKey("statedPassTokens", &Qwen4MemoryPolicy::statedPassTokens),
        recordKey("rollbackWindow", &Qwen4MemoryPolicy::rollbackWindow),
        recordKey("activationBytes", &Qwen4MemoryPolicy::activationBytes),
        recordKey("deviceCeilingBytes", &Qwen4MemoryPolicy::deviceCeilingBytes),
        recordKey("maximumBufferBytes", &Qwen4MemoryPolicy::maximumBufferBytes),
        recordKey("statedReadAheadDepth", &Qwen4MemoryPolicy::statedReadAheadDepth),
        recordKey("statedHeadWindowTiles", &Qwen4MemoryPolicy::statedHeadWindowTiles),
    };
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const Qwen4MemoryPolicy& policy) { policyKeys().encode(json, policy); }

Qwen4MemoryPolicy decodeQwen4MemoryPolicy(const StrictReader& r) { return policyKeys().decode(r); }

void from_json(const nlohmann::json& json, Qwen4MemoryPolicy& policy) {
    // Decoding finishes before the assignment, so input that throws leaves the caller's policy
    // unchanged.
    policy = decodeQwen4MemoryPolicy(StrictReader(json));
}

}  // namespace corvane
