// The Engram record of a generated artifact: read back equal to the plan's, consistent with the
// configuration the folder carries, usable for hashing, and refused when missing or inconsistent.
#include <gtest/gtest.h>

#include <filesystem>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane {
namespace {

using v41testing::goodArtifact;
using v41testing::goodPlan;

// Compares the record with two independent sources: the plan the artifact was made from and the
// configuration stored in the same folder.
TEST(V41GeneratedEngram, ReadsBackThePlannedGeometry) {
    const v41testing::V41GeneratedEngram engram = v41testing::readGeneratedEngram(goodArtifact());
    EXPECT_EQ(engram.constants, goodPlan().engram.constants);
    EXPECT_EQ(*engram.classes, goodPlan().engram.classes);
    EXPECT_EQ(engram.classCount, goodPlan().engram.classCount);
    const DeepSeekV41Config config = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    EXPECT_EQ(static_cast<std::int64_t>(engram.classes->size()), config.vocabularySize);
    EXPECT_EQ(engram.classCount, config.engramCompressedVocabularySize);
    EXPECT_EQ(engram.constants.layerIDs, config.engramLayerIDs);
    // Fatal on a mismatch, because the loop below indexes both lists by the same position.
    ASSERT_EQ(engram.constants.rowCounts.size(), config.engramRowCounts.size());
    for (std::size_t l = 0; l < config.engramRowCounts.size(); ++l) {
        EXPECT_EQ(static_cast<std::uint64_t>(engram.constants.rowCounts[l]), config.engramRowCounts[l]);
        std::int64_t sum = 0;
        for (const auto& order : engram.constants.columnPrimes[l]) {
            for (const std::int64_t prime : order) {
                // Together with the primality check, this makes 101 the smallest value that
                // passes.
                EXPECT_GT(prime, 97);
                EXPECT_TRUE(isEngramPrime(prime)) << prime;
                sum += prime;
            }
        }
        // A layer's row count must be the sum of its primes over every order. For example, orders
        // of 101, 103 and 107, 109 need 420 rows.
        EXPECT_EQ(sum, engram.constants.rowCounts[l]);
    }
}

// Checks the shape of the result from the outside in, token, then layer, then hash head, before
// testing that each row lies inside its layer's table.
TEST(V41GeneratedEngram, HashesEveryIdIntoTheTables) {
    const v41testing::V41GeneratedEngram engram = v41testing::readGeneratedEngram(goodArtifact());
    const DeepSeekV41Config config = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    auto source = v41testing::makeIndexSource(engram, config);
    std::vector<std::int64_t> ids(static_cast<std::size_t>(config.vocabularySize));
    // Stepping by 37 mixes the order of neighbouring ids. Since 37 is prime, each id appears once
    // unless the vocabulary size is a multiple of 37. With 100 ids the sequence starts 0, 37, 74,
    // 11.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>((i * 37) % ids.size());
    const DeepSeekV41EngramIndices rows = source->indices(ids);
    ASSERT_EQ(rows.size(), ids.size());
    for (const auto& token : rows) {
        ASSERT_EQ(token.size(), config.engramLayerIDs.size());
        // Here l is a position in the configuration's layer list, not a layer id, and it selects
        // the row count at the same position.
        for (std::size_t l = 0; l < token.size(); ++l) {
            ASSERT_EQ(static_cast<std::int64_t>(token[l].size()), config.engramHashHeadCount());
            for (const std::int64_t row : token[l]) {
                EXPECT_GE(row, 0);
                EXPECT_LT(static_cast<std::uint64_t>(row), config.engramRowCounts[l]);
            }
        }
    }
}

// Each case breaks one thing in a good record and expects the message of the check that should
// catch it.
TEST(V41GeneratedEngram, RefusesAMissingOrInconsistentRecord) {
    const nlohmann::json good =
        parseBoundedJSON<nlohmann::json>(v41testing::fileText(goodArtifact() / "generator.json"));
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::string fragment;
    };
    // The cases follow the reader's stages. A class equal to the count is the first value past the
    // valid range, so it tests the upper bound exactly. An empty class array still converts
    // without error, and so reaches the later check for missing classes rather than the malformed
    // one.
    const std::vector<Case> cases = {
        {"no record", [](nlohmann::json& j) { j.erase("engram"); }, "has no Engram record"},
        {"class beyond the count", [](nlohmann::json& j) { j["engram"]["classes"][3] = j["engram"]["classCount"]; },
         "outside 0..<"},
        {"negative class", [](nlohmann::json& j) { j["engram"]["classes"][0] = -1; }, "outside 0..<"},
        {"constants missing", [](nlohmann::json& j) { j["engram"].erase("constants"); }, "malformed Engram record"},
        {"no classes", [](nlohmann::json& j) { j["engram"]["classes"] = nlohmann::json::array(); }, "without classes"},
    };
    const TemporaryFolder folder("v41-generated-engram-");
    for (const Case& c : cases) {
        // A fresh copy keeps one case's damage out of the next, while the file itself is
        // overwritten each time.
        nlohmann::json changed = good;
        c.change(changed);
        writeFileAtomically(folder.file("generator.json"), std::string_view(changed.dump()));
        try {
            (void)v41testing::readGeneratedEngram(folder.path());
            // Reached only when the reader accepts the damaged record.
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& error) {
            // Only std::runtime_error is caught, so a JSON exception that escaped the reader
            // unwrapped would fail the test as well.
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace corvane
