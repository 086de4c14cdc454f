// Planned and measured host-retained memory, its summary line and its JSON form.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/experts/DeepSeekV41HostRetainedMemory.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

using Memory = DeepSeekV41HostRetainedMemory;
using Path = Memory::ExpertPath;
// The largest unsigned 64-bit value, 18446744073709551615, which a byte total must stop at instead
// of wrapping.
constexpr std::uint64_t maxU64 = UINT64_MAX;

// Experts read in place keep only the scale scratch beside the read arena.
TEST(V41HostRetainedMemory, PlannedValueIsTheScaleScratch) {
    // The single argument fills the scale scratch term and, as the sole non-zero term, the total
    // as well. The other four fields stay 0.
    EXPECT_EQ(Memory::planned(70), (Memory{0, 0, 0, 0, 70, 70}));
    EXPECT_EQ(Memory::planned(-70), Memory::zero()) << "a negative size counts as 0";
    EXPECT_EQ(Memory::planned(INT64_MAX).totalBytes, static_cast<std::uint64_t>(INT64_MAX));
}

TEST(V41HostRetainedMemory, MeasuredValueClampsEachByteTerm) {
    // The first argument is a count, not a size, so -1 passes through unchanged. Negative sizes
    // become 0 before the sum: 0 + 10 + 0 + 20 gives 30.
    EXPECT_EQ(Memory::measured(-1, -5, 10, -7, 20), (Memory{-1, 0, 10, 0, 20, 30}));
    // Two INT64_MAX terms add up to 2^64 - 2, and 2 more make 2^64, which would wrap to 0 in
    // unsigned arithmetic. The total has to saturate instead.
    EXPECT_EQ(Memory::measured(1, INT64_MAX, INT64_MAX, 2, 0).totalBytes, maxU64);
    EXPECT_EQ(Memory::zero(), Memory::measured(0, 0, 0, 0, 0));
    EXPECT_EQ(Memory::zero().totalBytes, 0u);
}

TEST(V41HostRetainedMemory, SummaryLine) {
    // The total is the sum of the byte terms without the entry count: 18800640 + 37601280 + 0 +
    // 4915200 = 61317120.
    EXPECT_EQ(Memory::measured(3, 18'800'640, 37'601'280, 0, 4'915'200).summary(),
              "3 spare entries 18800640 B, stack scratch 37601280 B, operand spares 0 B, scale scratch 4915200 B, "
              "total 61317120 B");
}

TEST(V41HostRetainedMemory, ExpertPathRawValues) {
    for (const Path path : {Path::copiedStacks, Path::adoptedStacks, Path::slab, Path::readInPlace}) {
        EXPECT_EQ(Memory::expertPathFromRawValue(Memory::rawValue(path)), path);
        EXPECT_EQ(nlohmann::json(path).get<Path>(), path);
    }
    EXPECT_EQ(Memory::rawValue(Path::adoptedStacks), "adoptedStacks");
    EXPECT_EQ(Memory::rawValue(Path::readInPlace), "readInPlace");
    // Matching is case-sensitive. The raw-value lookup answers an unknown name with nullopt,
    // whereas JSON decoding throws for one.
    EXPECT_EQ(Memory::expertPathFromRawValue("Slab"), std::nullopt);
    EXPECT_THROW((void)nlohmann::json("copied").get<Path>(), StrictReadError);
}

TEST(V41HostRetainedMemory, JSONRoundTripsThroughItsSixKeys) {
    // The values probe both signs: the count of -2 must come back negative, while the total of
    // INT64_MAX + 6070 no longer fits a signed 64-bit integer.
    const Memory memory = Memory::measured(-2, 2000, 4000, INT64_MAX, 70);
    const nlohmann::json json = memory;
    EXPECT_EQ(json.size(), 6u);
    for (const char* key : {"spareEntryBuffers", "spareEntryBytes", "stackScratchBytes", "operandSpareBytes",
                            "scaleScratchBytes", "totalBytes"}) {
        EXPECT_TRUE(json.contains(key)) << key;
    }
    EXPECT_EQ(json.get<Memory>(), memory);
    nlohmann::json extra = json;
    // A key outside the six is ignored on decoding, unlike a missing or mistyped one.
    extra["path"] = "slab";
    EXPECT_EQ(extra.get<Memory>(), memory);
}

TEST(V41HostRetainedMemory, JSONDecodingRefusesMissingAndMistypedKeys) {
    const nlohmann::json good = Memory::measured(1, 2, 3, 4, 5);
    struct Damage {
        const char* name;
        const char* key;
        nlohmann::json value;  // null: the key is removed
    };
    // Each row breaks one key of an otherwise valid object, so a refusal can come from that key
    // alone. The last value is 2^64 as a double, one past the largest unsigned term.
    const std::vector<Damage> damages{
        {"missing total", "totalBytes", nullptr},
        {"missing spare count", "spareEntryBuffers", nullptr},
        {"text for a count", "spareEntryBuffers", "1"},
        {"negative unsigned term", "stackScratchBytes", -3},
        {"fractional term", "scaleScratchBytes", 2.5},
        {"unsigned term past 2^64 - 1", "operandSpareBytes", 18446744073709551616.0},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        nlohmann::json json = good;
        if (damage.value.is_null()) {
            json.erase(damage.key);
        } else {
            json[damage.key] = damage.value;
        }
        EXPECT_THROW((void)json.get<Memory>(), StrictReadError);
    }
}

}  // namespace
}  // namespace corvane
