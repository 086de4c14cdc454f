/*
 * Checks how runner capabilities settle the default token count, how validateRunKnobs accepts or
 * refuses a set of knobs, and how RunKnobs travels through JSON. Two tables of cases drive the
 * parameterised suites, and both build their capabilities with one helper. In the knob table an
 * empty refusal means the knobs must come back unchanged, while a filled one must equal the case
 * carried by the thrown RunError. The plain tests at the end cover listing order and the JSON
 * form, where reading is kept apart from range checking.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include "runs/contract/RunError.hpp"
#include "runs/contract/RunnerCapabilities.hpp"

namespace corvane {
namespace {

using RE = RunError;

// Varies only the supported knobs, the maximum and the default, so a failing case points at one of
// them. The id "m" is repeated inside the expected KnobNotSupported values and has to change
// together with them.
RunnerCapabilities capabilitiesWith(std::set<std::string> knobs, std::int64_t maximum = 512,
                                    std::optional<std::int64_t> defaultTokens = std::nullopt) {
    return RunnerCapabilities(ModelID{"m"}, ArtifactLayout::qwen4Container, std::move(knobs), 0, maximum, defaultTokens,
                              false, false, false, TokenEventGranularity::perToken);
}

// Range cases pass this full set because support is checked first: a knob missing here would be
// refused as unsupported and its range would not be reached.
const std::set<std::string> allKnobs{"expertReadAhead",
                                     "expertsPerDispatch",
                                     "queueDepth",
                                     "expertPoolSlots",
                                     "deterministicReadAheadLayers",
                                     "readAheadReserveBytes",
                                     "mlxCacheLimitBytes",
                                     "logitChunkRows",
                                     "granularity",
                                     "captureRoutingMargins",
                                     "expertProjectionPrefetch",
                                     "expertRunScopedBackends",
                                     "expertCrossLayerPrefetch",
                                     "expertTileAdoption",
                                     "expertSlabPool",
                                     "expertSlabSlots"};

struct DefaultCase {
    std::string name;
    std::int64_t maximum;
    std::optional<std::int64_t> requested;
    // The expected clamp result. No request takes the maximum, and any other request is brought
    // into 1 to maximum.
    std::int64_t stored;
};
// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const DefaultCase& c) { return out << c.name; }

class CapabilitiesDefaultTokens : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(CapabilitiesDefaultTokens, StaysBetweenOneAndTheMaximum) {
    const auto caps = capabilitiesWith({}, GetParam().maximum, GetParam().requested);
    EXPECT_EQ(caps.defaultNewTokens, GetParam().stored);
    // Clamping the default must leave the maximum as given. With maximum 0 and request 10 the
    // default becomes 1, which is above the maximum, yet the maximum still reads 0.
    EXPECT_EQ(caps.maximumNewTokens, GetParam().maximum);
}

// The names become test name suffixes, so they must be unique and made of characters GoogleTest
// allows there.
INSTANTIATE_TEST_SUITE_P(Cases, CapabilitiesDefaultTokens,
                         ::testing::Values(DefaultCase{"noDefault", 512, std::nullopt, 512},
                                           DefaultCase{"defaultAboveMaximum", 512, 2048, 512},
                                           DefaultCase{"zeroDefault", 512, 0, 1},
                                           DefaultCase{"negativeDefault", 512, -3, 1},
                                           DefaultCase{"zeroMaximum", 0, 10, 1}),
                         [](const auto& info) { return info.param.name; });

struct KnobCase {
    std::string name;
    std::set<std::string> supported;
    // Runs on default-constructed knobs, so whatever a case does not touch stays unset.
    std::function<void(RunKnobs&)> set;
    std::optional<RE::Case> refusal;
};
std::ostream& operator<<(std::ostream& out, const KnobCase& c) { return out << c.name; }

class KnobValidation : public ::testing::TestWithParam<KnobCase> {};

// The expected case is compared whole, so a refusal must match in the knob's name, the printed
// value and the range text as well as in its kind.
TEST_P(KnobValidation, RefusesTheFirstUnsupportedThenOutOfRangeKnob) {
    RunKnobs knobs;
    GetParam().set(knobs);
    const auto caps = capabilitiesWith(GetParam().supported);
    if (!GetParam().refusal) {
        EXPECT_EQ(validateRunKnobs(caps, knobs), knobs);
        return;
    }
    try {
        validateRunKnobs(caps, knobs);
        // Reached only if nothing was thrown. FAIL records the failure and leaves the test, so an
        // accepted bad knob cannot pass silently.
        FAIL() << "accepted";
    } catch (const RunError& error) {
        EXPECT_EQ(error.errorCase(), *GetParam().refusal) << error.what();
    }
}

// A knob counts as set even when its value is false or 0, so an empty supported set refuses
// expertSlabPool = false but accepts untouched knobs.
INSTANTIATE_TEST_SUITE_P(
    Cases, KnobValidation,
    ::testing::Values(KnobCase{"emptySetAgainstNoKnobs", {}, [](RunKnobs&) {}, std::nullopt},
                      KnobCase{"readAheadZero", allKnobs, [](RunKnobs& k) { k.expertReadAhead = 0; }, std::nullopt},
                      KnobCase{"readAheadNegative", allKnobs, [](RunKnobs& k) { k.expertReadAhead = -1; },
                               RE::KnobOutOfRange{"expertReadAhead", "-1", ">= 0"}},
                      KnobCase{"queueDepthZero", allKnobs, [](RunKnobs& k) { k.queueDepth = 0; },
                               RE::KnobOutOfRange{"queueDepth", "0", ">= 1"}},
                      KnobCase{"slabSlotsCheckedBeforeReadAheadLayers", allKnobs,
                               [](RunKnobs& k) {
                                   // Both values are below their range, and the slab slots must be
                                   // the one reported, which pins the order of the range checks.
                                   k.expertSlabSlots = 0;
                                   k.deterministicReadAheadLayers = -1;
                               },
                               RE::KnobOutOfRange{"expertSlabSlots", "0", ">= 1"}},
                      KnobCase{"supportBeforeRange",
                               {"expertReadAhead"},
                               [](RunKnobs& k) {
                                   // queueDepth is in range but unsupported, and expertReadAhead
                                   // is supported but negative. Expecting the first shows that
                                   // support is settled for the set knobs before ranges are looked
                                   // at.
                                   k.queueDepth = 4;
                                   k.expertReadAhead = -1;
                               },
                               RE::KnobNotSupported{"queueDepth", ModelID{"m"}}},
                      KnobCase{"emptySetRefusesAnySetKnob",
                               {},
                               [](RunKnobs& k) { k.expertSlabPool = false; },
                               RE::KnobNotSupported{"expertSlabPool", ModelID{"m"}}},
                      KnobCase{"largestReserve", allKnobs,
                               [](RunKnobs& k) { k.readAheadReserveBytes = std::numeric_limits<std::uint64_t>::max(); },
                               std::nullopt},
                      KnobCase{"mlxCacheNegative", allKnobs, [](RunKnobs& k) { k.mlxCacheLimitBytes = -2; },
                               RE::KnobOutOfRange{"mlxCacheLimitBytes", "-2", ">= 0"}},
                      KnobCase{"crossLayerNegative", allKnobs, [](RunKnobs& k) { k.expertCrossLayerPrefetch = -1; },
                               RE::KnobOutOfRange{"expertCrossLayerPrefetch", "-1", ">= 0"}}),
    [](const auto& info) { return info.param.name; });

TEST(RunKnobs, ListsSetKnobsInFieldOrder) {
    RunKnobs knobs;
    // Assigned in the reverse of the expected order, so a list kept by time of assignment would
    // fail.
    knobs.expertSlabSlots = 2;
    knobs.expertReadAhead = 1;
    EXPECT_EQ(knobs.setKnobNames(), (std::vector<std::string>{"expertReadAhead", "expertSlabSlots"}));
}

TEST(RunKnobs, JSONLeavesUnsetKnobsOutAndReadsWithoutRangeChecks) {
    EXPECT_EQ(nlohmann::json(RunKnobs{}).dump(), "{}");
    // A null member reads like a missing one, so expertSlabPool stays unset. queueDepth 0 is read
    // as it stands, although validateRunKnobs refuses it, since the limits are applied only there.
    const auto read =
        nlohmann::json::parse(R"({"granularity": "perTile", "queueDepth": 0, "expertSlabPool": null})").get<RunKnobs>();
    RunKnobs expected;
    expected.granularity = ExpertFetchGranularity::perTile;
    expected.queueDepth = 0;
    EXPECT_EQ(read, expected);
    RunKnobs all;
    all.expertReadAhead = 1;
    // A double cannot hold this value exactly, so the round trip also shows that it is kept as an
    // integer.
    all.readAheadReserveBytes = std::numeric_limits<std::uint64_t>::max();
    all.captureRoutingMargins = true;
    all.granularity = ExpertFetchGranularity::perExpert;
    const nlohmann::json json = all;
    EXPECT_EQ(json["granularity"], "perExpert");
    EXPECT_EQ(json.get<RunKnobs>(), all);
    // Enum names match by exact case, and an unknown name throws instead of falling back to a
    // default.
    EXPECT_THROW(nlohmann::json::parse(R"({"granularity": "PerTile"})").get<RunKnobs>(), StrictReadError);
    EXPECT_THROW(nlohmann::json::parse(R"("perBatch")").get<TokenEventGranularity>(), StrictReadError);
    EXPECT_EQ(nlohmann::json(TokenEventGranularity::perPass), "perPass");
}

}  // namespace
}  // namespace corvane
