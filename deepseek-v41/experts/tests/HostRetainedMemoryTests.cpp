// Planned and measured host-retained memory of the three expert paths, its summary line and its
// JSON form.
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
constexpr std::uint64_t maxU64 = UINT64_MAX;

struct PlanCase {
    std::string name;
    Path path;
    std::int64_t spareEntryBuffers, entryBytes, expertsPerToken, expertBytes, operandBytes, scaleScratchBytes;
    Memory expected;
};

TEST(V41HostRetainedMemory, PlannedValueOfEachPath) {
    const std::vector<PlanCase> cases{
        {"copied stacks: spares, one stack of the token's experts, scale scratch",
         Path::copiedStacks,
         3,
         1000,
         8,
         500,
         9999,
         70,
         {3, 3000, 4000, 0, 70, 7070}},
        {"adopted stacks: spares and four operand buffers",
         Path::adoptedStacks,
         3,
         1000,
         8,
         500,
         600,
         70,
         {3, 3000, 0, 2400, 70, 5470}},
        {"slab: only the scale scratch, even with spares planned",
         Path::slab,
         7,
         1000,
         8,
         500,
         600,
         70,
         {0, 0, 0, 0, 70, 70}},
        {"negative sizes count as 0", Path::copiedStacks, 3, -1000, -8, 500, 600, -70, {3, 0, 0, 0, 0, 0}},
        {"a negative spare count is kept while its bytes are 0",
         Path::adoptedStacks,
         -2,
         1000,
         8,
         500,
         600,
         0,
         {-2, 0, 0, 2400, 0, 2400}},
        {"a product past 2^64 - 1 saturates",
         Path::copiedStacks,
         INT64_MAX,
         INT64_MAX,
         0,
         0,
         0,
         0,
         {INT64_MAX, maxU64, 0, 0, 0, maxU64}},
        {"terms whose sum passes 2^64 - 1 give the largest total",
         Path::adoptedStacks,
         2,
         INT64_MAX,
         0,
         0,
         INT64_MAX,
         INT64_MAX,
         {2, 18446744073709551614ull, 0, maxU64, static_cast<std::uint64_t>(INT64_MAX), maxU64}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Memory::planned(c.path, c.spareEntryBuffers, c.entryBytes, c.expertsPerToken, c.expertBytes,
                                  c.operandBytes, c.scaleScratchBytes),
                  c.expected);
    }
}

TEST(V41HostRetainedMemory, MeasuredValueClampsEachByteTerm) {
    EXPECT_EQ(Memory::measured(-1, -5, 10, -7, 20), (Memory{-1, 0, 10, 0, 20, 30}));
    EXPECT_EQ(Memory::measured(1, INT64_MAX, INT64_MAX, 2, 0).totalBytes, maxU64);
    EXPECT_EQ(Memory::zero(), Memory::measured(0, 0, 0, 0, 0));
    EXPECT_EQ(Memory::zero().totalBytes, 0u);
}

TEST(V41HostRetainedMemory, FromATilePoolsRetainedHost) {
    const DeepSeekV41ExpertTilePool::RetainedHost retained{3, 300, 4000, 7, 700};
    EXPECT_EQ(Memory::fromRetainedHost(retained, 50), (Memory{3, 300, 4000, 700, 50, 5050}))
        << "the spare operand count is not carried";
    EXPECT_EQ(Memory::fromRetainedHost({-1, -300, 0, 0, -700}, -50), (Memory{-1, 0, 0, 0, 0, 0}));
}

TEST(V41HostRetainedMemory, SummaryLine) {
    EXPECT_EQ(Memory::measured(3, 18'800'640, 37'601'280, 0, 4'915'200).summary(),
              "3 spare entries 18800640 B, stack scratch 37601280 B, operand spares 0 B, scale scratch 4915200 B, "
              "total 61317120 B");
}

TEST(V41HostRetainedMemory, ExpertPathRawValues) {
    for (const Path path : {Path::copiedStacks, Path::adoptedStacks, Path::slab}) {
        EXPECT_EQ(Memory::expertPathFromRawValue(Memory::rawValue(path)), path);
        EXPECT_EQ(nlohmann::json(path).get<Path>(), path);
    }
    EXPECT_EQ(Memory::rawValue(Path::adoptedStacks), "adoptedStacks");
    EXPECT_EQ(Memory::expertPathFromRawValue("Slab"), std::nullopt);
    EXPECT_THROW((void)nlohmann::json("copied").get<Path>(), StrictReadError);
}

TEST(V41HostRetainedMemory, JSONRoundTripsThroughItsSixKeys) {
    const Memory memory = Memory::planned(Path::adoptedStacks, -2, 1000, 8, 500, INT64_MAX, 70);
    const nlohmann::json json = memory;
    EXPECT_EQ(json.size(), 6u);
    for (const char* key : {"spareEntryBuffers", "spareEntryBytes", "stackScratchBytes", "operandSpareBytes",
                            "scaleScratchBytes", "totalBytes"}) {
        EXPECT_TRUE(json.contains(key)) << key;
    }
    EXPECT_EQ(json.get<Memory>(), memory);
    nlohmann::json extra = json;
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
