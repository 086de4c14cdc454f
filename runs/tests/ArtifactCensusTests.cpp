/*
 * Exercises the checks, JSON form and digests of an artifact census, together with the working-set
 * floor, link calibration and layout name types. The census tests start from one sound set of
 * fields and break a single rule at a time, expecting the exact refusal both from construction and
 * from decoding. The remaining tests compare derived byte counts and digests with fixed answers,
 * and probe values at the edge of 64-bit and exact floating-point range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/json/JSONText.hpp"
#include "runs/memory/ArtifactCensus.hpp"
#include "runs/memory/MemoryDialError.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane {
namespace {

using E = MemoryDialError;
constexpr auto censusMaxU = std::numeric_limits<std::uint64_t>::max();

// The fields of a census before its checks run.
struct CensusFields {
    // These defaults agree with each other: the stored layers sum to 600, and 40 bytes of globals
    // read make the 640 measured. Routed experts add 10 x 2 x 3 = 60, for a total of 700. Changing
    // one default can break several tests below.
    std::vector<std::uint64_t> stored{100, 200, 300};
    std::vector<std::uint64_t> resident{100, 400, 300};
    std::uint64_t globalsStored = 50;
    std::uint64_t globalsRead = 40;
    std::uint64_t stride = 10;
    std::int64_t expertsPerLayer = 8;
    std::int64_t routedPerToken = 2;
    std::int64_t moeLayers = 3;
    std::uint64_t measured = 640;

    ArtifactCensus make() const {
        return ArtifactCensus(stored, resident, globalsStored, globalsRead, stride, expertsPerLayer, routedPerToken,
                              moeLayers, measured);
    }
};

struct CensusRule {
    std::string name;
    std::function<void(CensusFields&)> change;
    // Compared with its payload, so a refusal of the right kind that carries wrong numbers also
    // fails.
    E::Case refusal;
};
// Lets a failing case print its name.
std::ostream& operator<<(std::ostream& out, const CensusRule& c) { return out << c.name; }

class CensusChecks : public ::testing::TestWithParam<CensusRule> {};

TEST_P(CensusChecks, RefusesWithTheFirstFailingRule) {
    CensusFields fields;
    GetParam().change(fields);
    try {
        fields.make();
        // FAIL returns from the test, so the decoding half runs only once construction has
        // refused.
        FAIL() << "accepted";
    } catch (const MemoryDialError& error) {
        EXPECT_EQ(error.errorCase(), GetParam().refusal) << error.what();
    }
    // Decoding applies the same checks.
    CensusFields sound;
    // Fields that break a rule cannot be built into a census, so the JSON starts from a sound one
    // and the changed values are written over it. globalsStoredBytes is not overwritten; a new
    // rule that changes it needs a line here.
    nlohmann::json json = sound.make();
    json["layerStoredBytes"] = fields.stored;
    json["layerResidentBytes"] = fields.resident;
    json["globalsBytesReadPerToken"] = fields.globalsRead;
    json["expertStrideBytes"] = fields.stride;
    json["expertsPerLayer"] = fields.expertsPerLayer;
    json["routedExpertsPerToken"] = fields.routedPerToken;
    json["moeLayerCount"] = fields.moeLayers;
    json["measuredDeterministicBytesPerToken"] = fields.measured;
    try {
        decodeArtifactCensus(json);
        FAIL() << "decoded";
    } catch (const MemoryDialError& error) {
        EXPECT_EQ(error.errorCase(), GetParam().refusal);
    }
}

// The numbers sit close to their limits. An emptied stored table is also ragged (0 against 3), and
// the empty refusal must win. Reading max - 599 bytes of globals on top of 600 stored passes the
// maximum by exactly one. A stride of max / 2 still fits when doubled, but not for 2 experts in 3
// layers. A measured total of max - 10 is above the 640 counted, so it agrees with the census, and
// only adding the 60 routed bytes overflows.
INSTANTIATE_TEST_SUITE_P(
    Rules, CensusChecks,
    ::testing::Values(CensusRule{"emptyStoredTable", [](CensusFields& f) { f.stored.clear(); }, E::LayerTableEmpty{}},
                      CensusRule{"raggedTables", [](CensusFields& f) { f.resident.pop_back(); },
                                 E::LayerTableRagged{3, 2}},
                      CensusRule{"firstShrinkingLayerWins",
                                 [](CensusFields& f) {
                                     // Layers 1 and 2 both end up smaller in memory than in
                                     // storage; the refusal must name layer 1.
                                     f.resident[1] = 199;
                                     f.resident[2] = 1;
                                 },
                                 E::ResidentSmallerThanStored{1, 200, 199}},
                      CensusRule{"routedAboveAvailable", [](CensusFields& f) { f.routedPerToken = 9; },
                                 E::InvalidExpertGeometry{8, 9, 3}},
                      CensusRule{"negativeMoELayers",
                                 [](CensusFields& f) {
                                     // With 0 routed of 0 available, the routed count does not
                                     // exceed the experts, so the negative layer count is the
                                     // offence under test.
                                     f.expertsPerLayer = 0;
                                     f.routedPerToken = 0;
                                     f.moeLayers = -1;
                                 },
                                 E::InvalidExpertGeometry{0, 0, -1}},
                      CensusRule{"deterministicSumOverflows", [](CensusFields& f) { f.globalsRead = censusMaxU - 599; },
                                 E::ByteCountUnrepresentable{"deterministic census bytes per token"}},
                      CensusRule{"oneByteMoreThanMeasured", [](CensusFields& f) { f.measured = 639; },
                                 E::CensusDisagreesWithMeasuredTotal{640, 639, -1}},
                      CensusRule{"routedProductOverflows", [](CensusFields& f) { f.stride = censusMaxU / 2; },
                                 E::ByteCountUnrepresentable{"routed expert bytes per token"}},
                      CensusRule{"totalOverflows", [](CensusFields& f) { f.measured = censusMaxU - 10; },
                                 E::ByteCountUnrepresentable{"total measured bytes per token"}}),
    [](const auto& info) { return info.param.name; });

TEST(ArtifactCensus, ExactMeasuredTotalHasNoUnattributedBytes) {
    CensusFields fields;
    fields.measured = 640;
    const auto census = fields.make();
    EXPECT_EQ(census.unattributedDeterministicBytesPerToken(), 0u);
    EXPECT_EQ(census.routedExpertBytesPerToken(), 60u);
    EXPECT_EQ(census.totalMeasuredBytesPerToken(), 700u);
    // Measuring more than the tables explain is allowed: 650 - 640 leaves 10 unattributed bytes.
    // Measuring less is refused, as the rule with 639 shows.
    fields.measured = 650;
    EXPECT_EQ(fields.make().unattributedDeterministicBytesPerToken(), 10u);
    // Routing all 8 of 8 experts is the inclusive limit; 9 is refused above.
    fields.routedPerToken = 8;
    EXPECT_NO_THROW(fields.make());
}

TEST(ArtifactCensus, JSONRoundTripsWithTheFieldNames) {
    const auto census = CensusFields{}.make();
    const nlohmann::json json = census;
    for (const auto* key : {"layerStoredBytes", "layerResidentBytes", "globalsStoredBytes", "globalsBytesReadPerToken",
                            "expertStrideBytes", "expertsPerLayer", "routedExpertsPerToken", "moeLayerCount",
                            "measuredDeterministicBytesPerToken"}) {
        EXPECT_TRUE(json.contains(key)) << key;
        // A fresh copy for each key means that exactly one is absent at a time, which proves each
        // of them is required.
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeArtifactCensus(missing), StrictReadError) << key;
    }
    EXPECT_EQ(decodeArtifactCensus(json), census);
}

TEST(ArtifactCensus, DecodingRefusesInexactNumbersRatherThanConvertingThem) {
    nlohmann::json json = CensusFields{}.make();
    json["measuredDeterministicBytesPerToken"] = 640.0;  // a whole float within 2^53 is exact
    EXPECT_NO_THROW(decodeArtifactCensus(json));
    // This value is whole and would fit in 64 bits, but doubles past 2^53 cannot represent every
    // integer, so it may already have been rounded.
    json["measuredDeterministicBytesPerToken"] = 1e17;  // past 2^53
    EXPECT_THROW(decodeArtifactCensus(json), StrictReadError);
    json["measuredDeterministicBytesPerToken"] = 640.5;
    EXPECT_THROW(decodeArtifactCensus(json), StrictReadError);
    // Starting again from a sound census leaves the negative entry as the only thing to refuse.
    json = CensusFields{}.make();
    json["layerStoredBytes"][0] = -1;
    EXPECT_THROW(decodeArtifactCensus(json), StrictReadError);
}

TEST(ArtifactCensus, K3FlagshipFollowsItsLayerRule) {
    const auto census = ArtifactCensus::k3Flagship();
    ASSERT_EQ(census.layerCount(), 93u);
    EXPECT_EQ(census.layerStoredBytes()[0], 2341257216u);
    EXPECT_EQ(census.layerStoredBytes()[91], 844398592u);
    EXPECT_EQ(census.layerStoredBytes()[92], 844398592u);
    EXPECT_EQ(census.layerStoredBytes()[90], 1267810304u);
    EXPECT_EQ(census.layerStoredBytes()[3], 844398592u);
    for (std::size_t i = 0; i < 93; ++i) EXPECT_EQ(census.layerResidentBytes()[i], 2 * census.layerStoredBytes()[i]);
    std::uint64_t storedSum = 0;
    for (const auto value : census.layerStoredBytes()) storedSum += value;
    // The sum covers the layers not asserted singly. After layer 0 it is met by 68 layers of
    // 1267810304 bytes and 24 of 844398592, so one layer of the wrong size would change it.
    EXPECT_EQ(storedSum, 108817924096u);
    EXPECT_EQ(census.unattributedDeterministicBytesPerToken(), 0u);
    // The routed experts are counted for 92 layers, one fewer than the census holds.
    EXPECT_EQ(census.routedExpertBytesPerToken(), 16ull * 17547264ull * 92ull);
    const auto floor = WorkingSetFloor::k3Flagship(census.layerResidentBytes());
    // Layer 0 is the widest, and its resident size is twice its stored size. With the pool and the
    // reserve the floor comes to 5229307136 bytes.
    EXPECT_EQ(floor.widestResidentLayerBytes, 2ull * 2341257216ull);
    EXPECT_EQ(floor.totalBytes(), 2ull * 2341257216ull + 46792704u + 500000000u);
}

struct DigestCase {
    std::string name;
    std::vector<std::uint64_t> stored;
    std::vector<std::uint64_t> resident;
    std::string digest;
};
std::ostream& operator<<(std::ostream& out, const DigestCase& c) { return out << c.name; }

class LayerCensusDigest : public ::testing::TestWithParam<DigestCase> {};

// The fixed digests tie down how the tables are turned into bytes; a change to that encoding fails
// here even if it is consistent with itself. Empty tables have a digest too, although a census
// refuses them.
TEST_P(LayerCensusDigest, MatchesTheKnownAnswer) {
    EXPECT_EQ(MemoryDialPlanner::layerCensusDigest(GetParam().stored, GetParam().resident), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, LayerCensusDigest,
    ::testing::Values(
        DigestCase{"emptyTables", {}, {}, "a29b608fc32183bc76d70e5393d359c20ac0cec227fcb61a51788558663b995b"},
        DigestCase{"oneLayer", {100}, {200}, "a90fab9ef2d09dbaba902347141af8c2ad706a8e9d22abf28502bb30013b8260"}),
    [](const auto& info) { return info.param.name; });

TEST(LayerCensusDigestProperties, TablesThatDifferGiveDifferentDigests) {
    const auto base = MemoryDialPlanner::layerCensusDigest({1, 2}, {3, 4});
    EXPECT_NE(base, MemoryDialPlanner::layerCensusDigest({1, 2}, {3, 5}));
    // The same sizes in another order are another table.
    EXPECT_NE(base, MemoryDialPlanner::layerCensusDigest({2, 1}, {3, 4}));
    // Each list's count precedes its entries, so moving an entry across lists changes the digest.
    EXPECT_NE(MemoryDialPlanner::layerCensusDigest({1, 2}, {3}), MemoryDialPlanner::layerCensusDigest({1}, {2, 3}));
    // A SHA-256 digest is 32 bytes, written as 64 hexadecimal characters.
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(CensusFields{}.make().layerTableSHA256(),
              MemoryDialPlanner::layerCensusDigest({100, 200, 300}, {100, 400, 300}));
}

TEST(WorkingSetFloor, TransientZeroIsAbsentUnlessDecoded) {
    const WorkingSetFloor withZero(1, 2, 3, 0);
    EXPECT_EQ(withZero, WorkingSetFloor(1, 2, 3));
    const nlohmann::json json = withZero;
    EXPECT_FALSE(json.contains("transientBytesPerPinnedLayer"));
    auto decodedJSON = json;
    // The constructor drops a zero, but decoding keeps what the document says, so this floor
    // differs from the one it was made from.
    decodedJSON["transientBytesPerPinnedLayer"] = 0;
    const auto decoded = decodedJSON.get<WorkingSetFloor>();
    ASSERT_TRUE(decoded.transientBytesPerPinnedLayer.has_value());
    EXPECT_EQ(*decoded.transientBytesPerPinnedLayer, 0u);
}

TEST(WorkingSetFloor, TotalSaturatesAndPinnedLayersWidenTheWidest) {
    // One byte past the maximum: the total stays at the maximum and the separate test reports the
    // overflow.
    const WorkingSetFloor huge(censusMaxU, 1, 0);
    EXPECT_EQ(huge.totalBytes(), censusMaxU);
    EXPECT_FALSE(huge.isRepresentable());
    const WorkingSetFloor floor(100, 10, 1, 5);
    // Even with no layers pinned the result loses its transient, so it equals a floor built
    // without one.
    EXPECT_EQ(floor.withPinnedLayers(0), WorkingSetFloor(100, 10, 1));
    // 100 + 5 x 3 = 115.
    EXPECT_EQ(floor.withPinnedLayers(3), WorkingSetFloor(115, 10, 1));
    EXPECT_FALSE(floor.withPinnedLayers(-1).has_value());
    EXPECT_FALSE(WorkingSetFloor(censusMaxU, 0, 0, 1).withPinnedLayers(1).has_value());
}

TEST(LinkCalibration, JSONRefusesNonFiniteFigures) {
    auto calibration = LinkCalibration::usb4Rig();
    const nlohmann::json json = calibration;
    // The values stay doubles in the JSON object and are not printed as text, so exact equality
    // holds.
    EXPECT_EQ(json.get<LinkCalibration>(), calibration);
    calibration.computeSeconds = std::numeric_limits<double>::quiet_NaN();
    // NaN must be refused while the value is being encoded.
    EXPECT_THROW(nlohmann::json{calibration}, JSONEncodingError);
    EXPECT_FALSE(calibration.isUsable());
}

TEST(ArtifactLayout, HashesAndEncodesAsItsRawName) {
    EXPECT_EQ(nlohmann::json(ArtifactLayout::v41FlashUnitBundle), "v41FlashUnitBundle");
    // Ties the hash to the raw name and not to the enumerator's number.
    EXPECT_EQ(std::hash<ArtifactLayout>{}(ArtifactLayout::v41FlashUnitBundle),
              std::hash<std::string_view>{}("v41FlashUnitBundle"));
    EXPECT_EQ(nlohmann::json("unrecognized").get<ArtifactLayout>(), ArtifactLayout::unrecognized);
}

}  // namespace
}  // namespace corvane
