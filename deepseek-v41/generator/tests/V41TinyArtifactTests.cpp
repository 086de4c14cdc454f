// The seeded V4.1 artifact: every preset's configuration documents load, the plan is a function of
// the seed, and the written index and folders match the plan.
#include <gtest/gtest.h>

#include <filesystem>

#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

using namespace v41generator;

TEST(V41TinyArtifact, EveryPresetsConfigurationLoads) {
    for (V41TinyPreset preset : {V41TinyPreset::unit, V41TinyPreset::chat, V41TinyPreset::bench}) {
        const V41TinyPlan plan = planV41TinyArtifact({preset, 3});
        EXPECT_NO_THROW((void)DeepSeekV41Config::load(plan.inference.dump(), plan.config.dump())) << text(preset);
    }
}

// Every preset's Engram tables are sums of primes above 97, and the configuration's rows and class
// count are the constants' and the token map's.
TEST(V41TinyArtifact, EngramGeometryIsTheGeneratedConstants) {
    for (V41TinyPreset preset : {V41TinyPreset::unit, V41TinyPreset::chat, V41TinyPreset::bench}) {
        const V41TinyPlan plan = planV41TinyArtifact({preset, 3});
        const DeepSeekV41Config config = DeepSeekV41Config::load(plan.inference.dump(), plan.config.dump());
        const DeepSeekV41EngramConstants& constants = plan.engram.constants;
        EXPECT_EQ(constants.layerIDs, config.engramLayerIDs) << text(preset);
        EXPECT_EQ(plan.engram.classCount, config.engramCompressedVocabularySize) << text(preset);
        EXPECT_EQ(static_cast<std::int64_t>(plan.engram.classes.size()), config.vocabularySize) << text(preset);
        ASSERT_EQ(constants.rowCounts.size(), config.engramRowCounts.size()) << text(preset);
        for (std::size_t l = 0; l < constants.rowCounts.size(); ++l) {
            EXPECT_EQ(static_cast<std::uint64_t>(constants.rowCounts[l]), config.engramRowCounts[l]) << text(preset);
            for (const auto& order : constants.columnPrimes[l]) {
                for (const std::int64_t prime : order) EXPECT_TRUE(prime > 97 && isEngramPrime(prime)) << prime;
            }
        }
    }
}

TEST(V41TinyArtifact, PlanIsAFunctionOfTheSeed) {
    const V41TinyPlan a = planV41TinyArtifact({V41TinyPreset::unit, 5});
    const V41TinyPlan b = planV41TinyArtifact({V41TinyPreset::unit, 5});
    const V41TinyPlan c = planV41TinyArtifact({V41TinyPreset::unit, 6});
    EXPECT_EQ(a.unit("layers01").expertOrder, b.unit("layers01").expertOrder);
    EXPECT_EQ(a.unit("layers01").matrices.front().packed, b.unit("layers01").matrices.front().packed);
    EXPECT_NE(a.unit("layers01").matrices.front().packed, c.unit("layers01").matrices.front().packed);
    EXPECT_EQ(a.unit("layers01").experts.front().packed(3), b.unit("layers01").experts.front().packed(3));
}

TEST(V41TinyArtifact, UnitPresetCodesAvoidTheNonFiniteOnes) {
    const V41TinyPlan plan = planV41TinyArtifact({V41TinyPreset::unit, 7});
    for (const PlannedUnit& unit : plan.units) {
        for (const PlannedMatrix& m : unit.matrices) {
            for (const std::uint8_t code : m.packed) ASSERT_NE(code & 0x7F, 0x7F) << m.name;
        }
    }
}

TEST(V41TinyArtifact, WritesTheIndexOfEveryUnit) {
    const TemporaryFolder folder("v41-generator");
    const V41TinyPlan plan = planV41TinyArtifact({V41TinyPreset::unit, 2});
    (void)writeV41TinyArtifact(plan, std::filesystem::path(folder.path()));
    const DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(
        readWholeFile((std::filesystem::path(folder.path()) / "index.json").string(), testFileCap));
    EXPECT_EQ(index.blockUnits.size(), 5u);
    ASSERT_EQ(index.draftUnits.size(), 1u);
    EXPECT_EQ(index.draftUnits[0].id, "mtp00");
    EXPECT_EQ(index.configurationFile, "config.json");
    for (const PlannedUnit& unit : plan.units) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder.path()) / unit.id / "manifest.json"))
            << unit.id;
    }
    EXPECT_NO_THROW((void)DeepSeekV41Config::fromDirectory(folder.path()));
}

}  // namespace
}  // namespace corvane
