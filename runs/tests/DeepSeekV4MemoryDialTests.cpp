/*
 * Tests the pin planner for a V4 census: which censuses it refuses, which units it offers, and
 * what a budget and a residency ceiling let it pin. One small census and one 20-byte floor serve
 * most tests, so the expected figures can be worked out by hand. Later tests build on that
 * arithmetic for pin boundaries and full residency, and a final sweep runs the plan checker over a
 * range of budgets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "runs/memory/DeepSeekV4MemoryDial.hpp"

namespace corvane {
namespace {

using E = MemoryDialError;
namespace V4 = DeepSeekV4MemoryDial;
constexpr auto deepSeekDialMaxU = std::numeric_limits<std::uint64_t>::max();

struct V4Fields {
    // The layers read 60 bytes a pass. The parts list a layer, a projection, resident bytes and
    // bytes read: they hold 50 + 100 + 40 = 190 and read 25 + 25 + 40 = 90 of the 100 expert
    // bytes, so 10 are covered by no part.
    std::vector<std::uint64_t> read{10, 20, 30};
    std::vector<std::uint64_t> resident{20, 20, 60};
    V4::Globals globals{40, 10, 5, 5};
    std::uint64_t expertBytes = 100;
    std::vector<V4::RoutedExpertPart> parts{{0, 0, 50, 25}, {1, 0, 100, 25}, {2, 1, 40, 40}};
    V4::Census make() const { return V4::Census(read, resident, globals, expertBytes, parts); }
};

V4::Census census() { return V4Fields{}.make(); }
// The floor totals 20 bytes. The transient of 2 is charged for each pinned layer, so layers of 20,
// 20 and 60 resident bytes cost 22, 22 and 62.
WorkingSetFloor floorWithTransient(std::uint64_t transient = 2) { return WorkingSetFloor(10, 5, 5, transient); }

struct V4Rule {
    std::string name;
    std::function<void(V4Fields&)> change;
    E::Case refusal;
};
std::ostream& operator<<(std::ostream& out, const V4Rule& c) { return out << c.name; }

class V4CensusChecks : public ::testing::TestWithParam<V4Rule> {};

TEST_P(V4CensusChecks, RefusesWithTheFirstFailingRule) {
    V4Fields fields;
    GetParam().change(fields);
    try {
        fields.make();
        FAIL() << "accepted";
    } catch (const MemoryDialError& error) {
        EXPECT_EQ(error.errorCase(), GetParam().refusal) << error.what();
    }
}

// Each case carries the values the refusal must report. Emptying the read table also makes the
// tables ragged (0 against 3), and the empty refusal must win. An expert count of max - 60
// overflows once the 60 bytes of layer reads and the globals are added. Expert bytes of 89 are one
// short of the 90 the parts read. A first part holding max - 10 bytes overflows when the second
// adds its 100.
INSTANTIATE_TEST_SUITE_P(
    Rules, V4CensusChecks,
    ::testing::Values(
        V4Rule{"empty", [](V4Fields& f) { f.read.clear(); }, E::LayerTableEmpty{}},
        V4Rule{"ragged", [](V4Fields& f) { f.resident.push_back(1); }, E::LayerTableRagged{3, 4}},
        V4Rule{"residentSmaller", [](V4Fields& f) { f.resident[2] = 29; }, E::ResidentSmallerThanStored{2, 30, 29}},
        V4Rule{"headSmallerThanRead", [](V4Fields& f) { f.globals.headResidentBytes = 9; },
               E::GlobalUnitResidentSmallerThanRead{"output head", 10, 9}},
        V4Rule{"perTokenOverflows", [](V4Fields& f) { f.expertBytes = deepSeekDialMaxU - 60; },
               E::ByteCountUnrepresentable{"V4 census bytes per token"}},
        V4Rule{"partOutsideTable", [](V4Fields& f) { f.parts[1].layer = 3; },
               E::RoutedExpertPartRefused{"layer 3 projection 0 is not in a 3-layer census"}},
        V4Rule{"negativeProjection", [](V4Fields& f) { f.parts[1].projection = -1; },
               E::RoutedExpertPartRefused{"layer 1 projection -1 is not in a 3-layer census"}},
        V4Rule{"namedTwice", [](V4Fields& f) { f.parts[1] = f.parts[0]; },
               E::RoutedExpertPartRefused{"layer 0 projection 0 is named twice"}},
        V4Rule{"readsNothing", [](V4Fields& f) { f.parts[0].readBytesPerToken = 0; },
               E::RoutedExpertPartRefused{"layer 0 projection 0 holds 50 B to save 0 B a pass"}},
        V4Rule{"partsReadTooMuch", [](V4Fields& f) { f.expertBytes = 89; },
               E::RoutedExpertPartRefused{"the parts read 90 B a pass, more than the census's 89 B of routed experts"}},
        V4Rule{"partReadsOverflow",
               [](V4Fields& f) {
                   // Large enough for the parts, yet 60 + 15 more bytes still fit, so the census
                   // total does not overflow first.
                   f.expertBytes = deepSeekDialMaxU - 100;
                   // The reads overflow as max - 200 plus 300. The resident sizes set here
                   // overflow in the same way, and the refusal must be the one for reads.
                   f.parts[0].readBytesPerToken = deepSeekDialMaxU - 200;
                   f.parts[0].residentBytes = deepSeekDialMaxU - 200;
                   f.parts[1].readBytesPerToken = 300;
                   f.parts[1].residentBytes = 300;
               },
               E::ByteCountUnrepresentable{"routed-expert part reads per token"}},
        V4Rule{"residencyOverflows", [](V4Fields& f) { f.parts[0].residentBytes = deepSeekDialMaxU - 10; },
               E::ByteCountUnrepresentable{"routed-expert residency"}}),
    [](const auto& info) { return info.param.name; });

TEST(DeepSeekV4MemoryDial, HeadWithoutResidencyIsNeitherCheckedNorOffered) {
    V4Fields fields;
    // The head still reads 10 bytes, so a resident size of 9 would be refused; 0 is accepted and
    // means the head cannot be pinned.
    fields.globals.headResidentBytes = 0;
    const auto noHead = fields.make();
    const auto candidates = V4::candidates(noHead, 0);
    for (const auto& candidate : candidates) EXPECT_NE(candidate.unit, PinUnit::outputHead());
    const V4::Census streamed({10}, {10}, 7, 0);
    EXPECT_EQ(streamed.globals(), V4::Globals::streamed(7));
    EXPECT_TRUE(streamed.routedExpertParts().empty());
}

TEST(DeepSeekV4MemoryDial, RefusesTokensFirstAndBudgetsBelowTheFloor) {
    EXPECT_THROW(
        {
            try {
                // Both the budget of 0 and the token count of 0 are unacceptable, and the token
                // count must be reported. The inner handler checks the case and rethrows so that
                // the outer macro sees the exception.
                V4::plan(0, census(), floorWithTransient(), 0, std::nullopt);
            } catch (const MemoryDialError& error) {
                EXPECT_EQ(error.errorCase(), E::Case(E::InvalidMaximumNewTokens{0}));
                throw;
            }
        },
        MemoryDialError);
    try {
        // One byte under the floor of 20.
        V4::plan(19, census(), floorWithTransient(), 1, std::nullopt);
        FAIL();
    } catch (const MemoryDialError& error) {
        EXPECT_EQ(error.errorCase(), E::Case(E::BudgetBelowWorkingFloor{19, 20, 1, 10, 5, 5}));
    }
    try {
        V4::plan(100, census(), WorkingSetFloor(deepSeekDialMaxU, 1, 0), 1, std::nullopt);
        FAIL();
    } catch (const MemoryDialError& error) {
        EXPECT_EQ(error.errorCase(), E::Case(E::ByteCountUnrepresentable{"V4 working-set floor"}));
    }
}

TEST(DeepSeekV4MemoryDial, FloorBudgetPinsNothing) {
    // The budget equals the floor, so it is accepted with nothing to spare. All 60 layer bytes, 15
    // bytes of globals and 100 expert bytes are then read inline.
    const auto plan = V4::plan(20, census(), floorWithTransient(), 4, std::nullopt);
    EXPECT_TRUE(plan.pinnedLayers.empty());
    EXPECT_EQ(plan.unusedBudgetBytes, 0u);
    EXPECT_EQ(plan.projectedInlineLayerCount, 3);
    EXPECT_EQ(plan.inlineBytesPerToken, 60u + 15u + 100u);
    EXPECT_EQ(validatePinPlan(plan), std::nullopt);
}

TEST(DeepSeekV4MemoryDial, TransientMovesIntoThePlansFloor) {
    constexpr std::uint64_t MiB = 1 << 20;
    const V4::Census layers({MiB, MiB, MiB}, {MiB, MiB, MiB}, 0, 0);
    // A pinned layer costs 2 MiB here, one for itself and one transient, so three take 6 MiB. The
    // returned floor already includes the three transients (1 + 3 MiB) and carries none of its
    // own, which keeps them from being charged twice.
    const auto plan = V4::plan(100 * MiB, layers, WorkingSetFloor(MiB, 0, 0, MiB), 2, std::nullopt);
    ASSERT_EQ(plan.pinnedLayers.size(), 3u);
    EXPECT_EQ(plan.floor.widestResidentLayerBytes, MiB + 3 * MiB);
    EXPECT_FALSE(plan.floor.transientBytesPerPinnedLayer.has_value());
    EXPECT_EQ(plan.unusedBudgetBytes, 100 * MiB - MiB - 6 * MiB);
    EXPECT_EQ(validatePinPlan(plan), std::nullopt);
}

TEST(DeepSeekV4MemoryDial, CeilingCapsEveryPinButOnlyRefusesExperts) {
    // A ceiling at the floor: no expert part, but layers and the head still pin.
    const auto atFloor = V4::plan(1000, census(), floorWithTransient(), 4, 20);
    EXPECT_EQ(atFloor.pinnedLayers.size(), 3u);
    EXPECT_TRUE(atFloor.pinnedGlobals.has_value());
    EXPECT_FALSE(atFloor.residentExperts.has_value());
    // Layers (22 + 22 + 62) and head (40) spend 146; a cap of 150 leaves no expert part room.
    const auto spent = V4::plan(1000, census(), floorWithTransient(), 4, 170);
    EXPECT_FALSE(spent.residentExperts.has_value());
    EXPECT_EQ(spent.unusedBudgetBytes, 1000u - 20u - 146u);
    // A cheaper part that fits the cap is pinned after a larger one was skipped.
    const auto cheap = V4::plan(1000, census(), floorWithTransient(), 4, 20 + 146 + 45);
    ASSERT_TRUE(cheap.residentExperts.has_value());
    ASSERT_EQ(cheap.residentExperts->size(), 1u);
    EXPECT_EQ((*cheap.residentExperts)[0].unit, PinUnit::routedExperts(2, 1));
    EXPECT_EQ(validatePinPlan(cheap), std::nullopt);
    const auto unlimited = V4::plan(1000, census(), floorWithTransient(), 4, std::nullopt);
    EXPECT_EQ(unlimited.residentExperts->size(), 3u);
    // With all parts pinned, the 10 expert bytes no part covers and 5 bytes of globals are still
    // read.
    EXPECT_EQ(unlimited.projectedBytesPerTokenRead, 100u - 90u + 5u);
}

TEST(DeepSeekV4MemoryDial, ExpertOrderKeysShareTheLastSlot) {
    V4Fields fields;
    // Both parts hold and read the same amounts, so size and savings cannot separate them.
    // Projection 16 would get key 32 if it had a slot of its own; the expected order is the listed
    // one, as for equal keys.
    fields.parts = {{1, 16, 10, 5}, {1, 15, 10, 5}};
    const auto candidates = V4::candidates(fields.make(), 0);
    ASSERT_GE(candidates.size(), 2u);
    EXPECT_EQ(candidates[candidates.size() - 2].unit, PinUnit::routedExperts(1, 16));
    EXPECT_EQ(candidates.back().unit, PinUnit::routedExperts(1, 15));
    EXPECT_EQ(candidates.back().orderKey, 16 * 1 + 15);
}

TEST(DeepSeekV4MemoryDial, BoundariesAndFullResidency) {
    const auto layersAndHead = V4::pinBoundaries(census(), floorWithTransient(), std::nullopt, false);
    // Three layers and the head are four pins and give five boundaries, the last at 20 + 146 =
    // 166.
    EXPECT_EQ(layersAndHead.size(), 5u);
    EXPECT_EQ(layersAndHead.back(), 20u + 146u);
    // The ceiling leaves 45 bytes for experts, so only the 40-byte part adds a boundary.
    const auto capped = V4::pinBoundaries(census(), floorWithTransient(), 20u + 146u + 45u, true);
    EXPECT_EQ(capped.size(), 6u);
    // The parts read 90 of 100 expert bytes, so no budget can make every expert resident.
    EXPECT_EQ(V4::fullResidencyBudget(census(), floorWithTransient(), std::nullopt),
              FullExpertResidency{FullExpertResidency::NotEveryExpertOffered{}});
    V4Fields full;
    // Now the parts cover all expert reads, and full residency needs 20 + 146 + 190 = 356 bytes,
    // which is above the ceiling of 300 tried next.
    full.expertBytes = 90;
    EXPECT_EQ(V4::fullResidencyBudget(full.make(), floorWithTransient(), std::nullopt).reachableBudgetBytes(),
              std::optional<std::uint64_t>(20u + 146u + 190u));
    EXPECT_EQ(V4::fullResidencyBudget(full.make(), floorWithTransient(), 300),
              (FullExpertResidency{FullExpertResidency::AboveResidencyCeiling{356, 300}}));
    // Without parts the answer is that there are no expert rungs, and not that some experts are
    // left out.
    full.parts.clear();
    EXPECT_EQ(V4::fullResidencyBudget(full.make(), floorWithTransient(), std::nullopt),
              FullExpertResidency{FullExpertResidency::NoExpertRungs{}});
}

TEST(DeepSeekV4MemoryDial, EveryPlanOfASweepPassesItsCheck) {
    for (const auto ceiling : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{200}}) {
        // The sweep starts at the floor, since smaller budgets are refused, and runs past the 356
        // bytes that hold every pin. Under the ceiling of 200 only 34 bytes remain after the
        // layers and the head, too few for any part.
        for (std::uint64_t budget = 20; budget <= 420; ++budget) {
            const auto plan = V4::plan(budget, census(), floorWithTransient(), 64, ceiling);
            // The budget is printed on failure, which names the exact plan to reproduce.
            ASSERT_EQ(validatePinPlan(plan), std::nullopt) << budget;
            ASSERT_LE(plan.projectedPeakBytes, budget);
        }
    }
}

}  // namespace
}  // namespace corvane
