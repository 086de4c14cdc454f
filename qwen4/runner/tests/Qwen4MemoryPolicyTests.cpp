/*
 * Checks the memory policies a plan is made from: how a device's memory is scaled to a ceiling,
 * what each way of building a policy fills in, and how policies pass through JSON. Limits that are
 * left unstated stay empty in the policy and in its JSON, and are taken from the device only when
 * an effective figure is asked for. The expected numbers are written out in full, so a change to a
 * built-in figure shows up here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "qwen4/runner/Qwen4MemoryPolicy.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {
namespace {

// The ceiling is memory x 5.8e9 / 6 GiB, rounded down: 8 GiB gives 7,733,333,333.3 and so
// 7,733,333,333. Already at 6 GiB the product is about 3.7e19, more than 64 bits hold, so the
// multiplication needs a wider type.
TEST(Qwen4MemoryPolicyTests, ScaledCeilingsAreExact) {
    struct Case {
        const char* name;
        std::uint64_t memory;
        std::uint64_t ceiling;
    };
    constexpr std::uint64_t gib = 1ull << 30;
    const Case cases[] = {
        {"6 GiB", 6 * gib, 5'800'000'000},
        {"8 GiB", 8 * gib, 7'733'333'333},
        // floor((2^64 - 1) x 5.8e9 / 6 GiB), worked out in 128 bits.
        {"largest", std::numeric_limits<std::uint64_t>::max(), 16'607'206'877'866'666'665ULL},
        {"none", 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Qwen4MemoryPolicy::scaledCeilingBytes(c.memory), c.ceiling) << c.name;
}

TEST(Qwen4MemoryPolicyTests, BuiltInPolicies) {
    struct Case {
        const char* name;
        Qwen4MemoryPolicy policy;
        std::string policyName;
        std::uint64_t cache;
        std::optional<std::uint64_t> ceiling;
    };
    // The phone differs from the desktop only in its process limit. That limit decides the
    // outcome: with it the ceiling is scaled from 6 GiB and the 48,000,000,000 budget is ignored,
    // without it that budget is the ceiling as it stands.
    DeviceProfile desktop;
    desktop.processMemoryBudgetBytes = 48'000'000'000;
    DeviceProfile phone = desktop;
    phone.processLimitBytes = 6ull << 30;
    const Case cases[] = {
        {"mac", Qwen4MemoryPolicy::mac(), "Mac", 512'000'000, std::nullopt},
        {"mac with a ceiling", Qwen4MemoryPolicy::mac(9'000), "Mac", 512'000'000, 9'000},
        {"device", Qwen4MemoryPolicy::device("Tablet", 8ull << 30), "Tablet", 256'000'000, 7'733'333'333},
        {"no stated ceiling", Qwen4MemoryPolicy::forStatedCeiling(std::nullopt), "Mac", 512'000'000, std::nullopt},
        {"stated ceiling", Qwen4MemoryPolicy::forStatedCeiling(6ull << 30), "iOS", 256'000'000, 5'800'000'000},
        {"profile without a limit", Qwen4MemoryPolicy::forDeviceProfile(desktop), "Mac", 512'000'000, 48'000'000'000},
        {"profile with a limit", Qwen4MemoryPolicy::forDeviceProfile(phone), "iOS", 256'000'000, 5'800'000'000},
        // Linux states no process limit: the desktop policy with no ceiling.
        {"current", Qwen4MemoryPolicy::current(), "Mac", 512'000'000, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.policy.name, c.policyName) << c.name;
        EXPECT_EQ(c.policy.mlxCacheBytes, c.cache) << c.name;
        EXPECT_EQ(c.policy.deviceCeilingBytes, c.ceiling) << c.name;
        EXPECT_EQ(c.policy.transientExecutionBytes, 256'000'000u) << c.name;
        EXPECT_EQ(c.policy.activationBytes, 2) << c.name;
        EXPECT_EQ(c.policy.rollbackWindow, 0) << c.name;
        // No built-in policy may state one of these optional limits; a stated one would bind plans
        // whose caller never asked for it.
        EXPECT_FALSE(c.policy.maximumPositions || c.policy.statedPassTokens || c.policy.maximumBufferBytes ||
                     c.policy.statedReadAheadDepth || c.policy.statedHeadWindowTiles)
            << c.name;

        const nlohmann::json json = c.policy;
        // Five keys are always written and the ceiling only when there is one, so an unstated
        // limit leaves no key behind.
        EXPECT_EQ(json.size(), c.ceiling ? 6u : 5u) << c.name;
        for (const char* key :
             {"name", "transientExecutionBytes", "mlxCacheBytes", "rollbackWindow", "activationBytes"})
            EXPECT_TRUE(json.contains(key)) << c.name << " " << key;
        EXPECT_EQ(json.get<Qwen4MemoryPolicy>(), c.policy) << c.name;
    }
}

TEST(Qwen4MemoryPolicyTests, EffectiveFiguresComeFromTheDevice) {
    const tensor::DeviceInfo& info = tensor::device_info(tensor::Device(tensor::Device::cpu));
    const Qwen4MemoryPolicy mac = Qwen4MemoryPolicy::mac();
    // With no ceiling of its own the policy answers with the device's memory size; the stated 77
    // and 88 below must win over the device's figures.
    EXPECT_EQ(mac.effectiveDeviceCeilingBytes(), info.memorySize);
    EXPECT_GT(mac.effectiveDeviceCeilingBytes(), 0u);
    // A device that reports a buffer length of 0 counts as having no limit, which is expressed as
    // the largest 64-bit number.
    const std::uint64_t deviceBuffer =
        info.maxBufferLength == 0 ? std::numeric_limits<std::uint64_t>::max() : info.maxBufferLength;
    // A policy decoded without a buffer limit plans against the device's, not against no limit.
    const Qwen4MemoryPolicy decoded = nlohmann::json(mac).get<Qwen4MemoryPolicy>();
    EXPECT_EQ(decoded.effectiveMaximumBufferBytes(), deviceBuffer);
    Qwen4MemoryPolicy stated = mac;
    stated.deviceCeilingBytes = 77;
    stated.maximumBufferBytes = 88;
    EXPECT_EQ(stated.effectiveDeviceCeilingBytes(), 77u);
    EXPECT_EQ(stated.effectiveMaximumBufferBytes(), 88u);
}

TEST(Qwen4MemoryPolicyTests, OptionalKeysAndTransientEstimate) {
    Qwen4MemoryPolicy policy = Qwen4MemoryPolicy::mac().withMaximumPositions(4096);
    policy.statedPassTokens = 32;
    policy.maximumBufferBytes = 1 << 20;
    policy.statedReadAheadDepth = 3;
    policy.statedHeadWindowTiles = 2;
    const nlohmann::json json = policy;
    // The five constant keys and the five options set above. The ceiling is absent, since `mac()`
    // was called without one.
    EXPECT_EQ(json.size(), 10u);
    EXPECT_EQ(json.get<Qwen4MemoryPolicy>(), policy);
    nlohmann::json withNull = json;
    // For an optional key null means the same as leaving it out, whereas a missing constant key is
    // refused.
    withNull["statedPassTokens"] = nullptr;
    EXPECT_FALSE(withNull.get<Qwen4MemoryPolicy>().statedPassTokens);
    nlohmann::json missing = json;
    missing.erase("activationBytes");
    EXPECT_THROW((void)missing.get<Qwen4MemoryPolicy>(), std::exception);
}

}  // namespace
}  // namespace corvane
