// The seeded V4.1 artifact: every preset's configuration documents load, the plan is a function of
// the seed, and the written index and folders match the plan.
#include <gtest/gtest.h>

#include <filesystem>

#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramTokenMap.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {
namespace {

using namespace v41generator;

// Nothing is written to disk here: the plan holds both documents in memory, and each is dumped to
// text for the loader, the inference document first. The loop goes on after a failing preset, and
// the streamed name tells which one failed.
TEST(V41TinyArtifact, EveryPresetsConfigurationLoads) {
    for (V41TinyPreset preset : {V41TinyPreset::unit, V41TinyPreset::chat, V41TinyPreset::bench}) {
        const V41TinyPlan plan = planV41TinyArtifact({preset, 3});
        EXPECT_NO_THROW((void)DeepSeekV41Config::load(plan.inference.dump(), plan.config.dump())) << text(preset);
    }
}

// Every preset's Engram tables are sums of primes above 97, and the configuration's rows and class
// count are the constants' and the token map's.
TEST(V41TinyArtifact, EngramGeometryIsTheGeneratedConstants) {
    // The plan and the loaded configuration are two routes to the same numbers, so each check
    // below sets a generated constant against what the loader derived from the dumped text.
    for (V41TinyPreset preset : {V41TinyPreset::unit, V41TinyPreset::chat, V41TinyPreset::bench}) {
        const V41TinyPlan plan = planV41TinyArtifact({preset, 3});
        const DeepSeekV41Config config = DeepSeekV41Config::load(plan.inference.dump(), plan.config.dump());
        const DeepSeekV41EngramConstants& constants = plan.engram.constants;
        // Comparing the whole list fixes its order too, which is what lets index l below mean the
        // same Engram layer in the constants and in the configuration.
        EXPECT_EQ(constants.layerIDs, config.engramLayerIDs) << text(preset);
        EXPECT_EQ(plan.engram.classCount, config.engramCompressedVocabularySize) << text(preset);
        // The class map has one entry for each vocabulary id, while classCount on the line above
        // is the size of the compressed vocabulary those entries point into.
        EXPECT_EQ(static_cast<std::int64_t>(plan.engram.classes.size()), config.vocabularySize) << text(preset);
        // This has to be an ASSERT: the loop is bounded by the constants' row counts but also
        // indexes the configuration's, so a length mismatch would read past the shorter list.
        ASSERT_EQ(constants.rowCounts.size(), config.engramRowCounts.size()) << text(preset);
        for (std::size_t l = 0; l < constants.rowCounts.size(); ++l) {
            EXPECT_EQ(static_cast<std::uint64_t>(constants.rowCounts[l]), config.engramRowCounts[l]) << text(preset);
            for (const auto& order : constants.columnPrimes[l]) {
                // The bound is strict: 97 itself fails, and 101 is the smallest prime that passes.
                for (const std::int64_t prime : order) EXPECT_TRUE(prime > 97 && isEngramPrime(prime)) << prime;
            }
        }
    }
}

// Plans a and b share seed 5 and must agree; c differs from a in the seed alone, so any difference
// between them comes from the seed.
TEST(V41TinyArtifact, PlanIsAFunctionOfTheSeed) {
    const V41TinyPlan a = planV41TinyArtifact({V41TinyPreset::unit, 5});
    const V41TinyPlan b = planV41TinyArtifact({V41TinyPreset::unit, 5});
    const V41TinyPlan c = planV41TinyArtifact({V41TinyPreset::unit, 6});
    EXPECT_EQ(a.unit("layers01").expertOrder, b.unit("layers01").expertOrder);
    EXPECT_EQ(a.unit("layers01").matrices.front().packed, b.unit("layers01").matrices.front().packed);
    // The equalities alone would also hold for a generator that ignored its seed; this inequality
    // rules that out.
    EXPECT_NE(a.unit("layers01").matrices.front().packed, c.unit("layers01").matrices.front().packed);
    // An expert's bytes come from a call, unlike a matrix's stored vector, so two separate plans
    // must also answer the same call alike.
    EXPECT_EQ(a.unit("layers01").experts.front().packed(3), b.unit("layers01").experts.front().packed(3));
}

TEST(V41TinyArtifact, UnitPresetCodesAvoidTheNonFiniteOnes) {
    const V41TinyPlan plan = planV41TinyArtifact({V41TinyPreset::unit, 7});
    for (const PlannedUnit& unit : plan.units) {
        for (const PlannedMatrix& m : unit.matrices) {
            // The mask drops the top bit, so one comparison refuses both 0x7F and 0xFF, while 0xFE
            // becomes 0x7E and passes. ASSERT stops at the first bad code instead of reporting one
            // failure per byte.
            for (const std::uint8_t code : m.packed) ASSERT_NE(code & 0x7F, 0x7F) << m.name;
        }
    }
}

TEST(V41TinyArtifact, WritesTheIndexOfEveryUnit) {
    const TemporaryFolder folder("v41-generator");
    const V41TinyPlan plan = planV41TinyArtifact({V41TinyPreset::unit, 2});
    (void)writeV41TinyArtifact(plan, std::filesystem::path(folder.path()));
    // The index is read back from the folder through the loader that opening an artifact uses, so
    // the test covers the written file and not the plan's own idea of it.
    const DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(
        readWholeFile((std::filesystem::path(folder.path()) / "index.json").string(), testFileCap));
    EXPECT_EQ(index.blockUnits.size(), 5u);
    // ASSERT guards the element access on the next line, which would be undefined on an empty
    // list.
    ASSERT_EQ(index.draftUnits.size(), 1u);
    EXPECT_EQ(index.draftUnits[0].id, "mtp00");
    EXPECT_EQ(index.configurationFile, "config.json");
    for (const PlannedUnit& unit : plan.units) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder.path()) / unit.id / "manifest.json"))
            << unit.id;
    }
    EXPECT_NO_THROW((void)DeepSeekV41Config::fromDirectory(folder.path()));
}

// A runnable artifact carries what a run admits it by: index.json pins the tokenizer and the
// configuration as written (size, digest, the index's own source at a 40-hex revision, the license
// beside the tokenizer); the tokenizer holds exactly the model's ids with every chat control, bos and
// eos where the configuration puts them; typed text encodes; the Engram classes recorded are the
// token map of the tokenizer as written, the one a run builds.
TEST(V41TinyArtifact, RunnableArtifactPinsItsRuntimeFiles) {
    const TemporaryFolder folder("v41-generator-runnable");
    const std::filesystem::path root(folder.path());
    // The same options later give the expected license text, so they must not change between
    // planning and that comparison.
    V41TinyOptions options{V41TinyPreset::unit, 4};
    options.runnable = true;
    const V41TinyPlan plan = planV41TinyArtifact(options);
    (void)writeV41TinyArtifact(plan, root);
    // This lambda hides the preset-naming text() used in the tests above. It captures root by
    // reference and reads the file anew on each call.
    const auto text = [&root](const std::string& file) { return readWholeFile((root / file).string(), testFileCap); };
    const auto digest = [](const std::string& bytes) {
        // The digest is a temporary that lives to the end of this expression, so the span over it
        // is valid while hexString reads it and must not be kept.
        return hexString(std::span<const std::uint8_t>(SHA256::digest(std::string_view(bytes))));
    };

    const ArtifactIndexIdentity identity = ArtifactIndexIdentity::parse(text("index.json"));
    ASSERT_EQ(identity.shape, ArtifactIndexShape::singleSourceUnits);
    ASSERT_EQ(identity.repositories.size(), 1u);
    // The revision is optional, and dereferencing an empty one is undefined, so the test ends here
    // if it is absent.
    ASSERT_TRUE(identity.repositories.front().revision.has_value());
    const std::string revision = *identity.repositories.front().revision;
    EXPECT_EQ(revision.size(), 40u);
    // Together with the length check this demands 40 lower-case hex digits; an upper-case A would
    // be found and fail.
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << revision;
    ASSERT_TRUE(identity.tokenizer.has_value());
    ASSERT_TRUE(identity.configuration.has_value());
    // Both pins go through the same four checks. The braced list needs both tuples to have one
    // type, so the tokenizer's and the configuration's fields must be listed in the same order and
    // agree in type.
    for (const auto& [file, bytes, sha256, repository, source] :
         {std::tuple{identity.tokenizer->file, identity.tokenizer->bytes, identity.tokenizer->sha256,
                     identity.tokenizer->sourceRepo, identity.tokenizer->sourceRevision},
          std::tuple{identity.configuration->file, identity.configuration->bytes, identity.configuration->sha256,
                     identity.configuration->sourceRepo, identity.configuration->sourceRevision}}) {
        EXPECT_EQ(text(file).size(), bytes) << file;
        EXPECT_EQ(digest(text(file)), sha256) << file;
        EXPECT_EQ(repository, identity.repositories.front().repoID) << file;
        EXPECT_EQ(source, revision) << file;
    }
    // The license field names a file; its content, not its name, is compared.
    EXPECT_EQ(text(identity.tokenizer->license), v41TinyLicenseText(options));

    const DeepSeekV41Config config = DeepSeekV41Config::fromDirectory(folder.path());
    const DeepSeekV4Vocabulary vocabulary = DeepSeekV4Vocabulary::fromFile((root / "tokenizer.json").string());
    // Equality matters in both directions: a larger tokenizer could produce ids the model has no
    // row for, and a smaller one would leave model ids without a token.
    EXPECT_EQ(vocabulary.vocabularySize(), config.vocabularySize);
    for (const DeepSeekV41ChatControl control : allDeepSeekV41ChatControls) {
        EXPECT_NO_THROW((void)vocabulary.structuralTokenID(tokenString(control))) << tokenString(control);
    }
    EXPECT_EQ(vocabulary.structuralTokenID(tokenString(DeepSeekV41ChatControl::beginningOfSentence)),
              config.bosTokenID);
    EXPECT_EQ(vocabulary.structuralTokenID(tokenString(DeepSeekV41ChatControl::endOfSentence)), config.eosTokenID);
    const std::string typed = "Hello there, V4.1!";
    const std::vector<std::int64_t> ids = vocabulary.encode(typed);
    // This loop passes on an empty list; the round trip below is what demands that the ids carry
    // the whole text.
    for (const std::int64_t id : ids) EXPECT_LT(id, config.vocabularySize);
    EXPECT_EQ(vocabulary.decode(std::span<const std::int64_t>(ids)), typed);

    // The map is rebuilt from the vocabulary loaded from disk, so a tokenizer written differently
    // from the one planned would show as differing classes.
    const DeepSeekV41EngramTokenMap::Map map =
        DeepSeekV41EngramTokenMap::build(DeepSeekV41EngramTokenMap::VocabularyKeySource(vocabulary), std::nullopt);
    EXPECT_EQ(map.compressedIDs, plan.engram.classes);
    EXPECT_EQ(map.classCount, plan.engram.classCount);
}

}  // namespace
}  // namespace corvane
