/*
 * Checks how a ModelDescriptor is written to JSON and read back, and how its totals and its source
 * replacement behave. Most tests start from hubDescriptor, change one thing in the value or in its
 * JSON, and compare whole descriptors, so a field that gets lost on the way shows up as an
 * inequality.
 */
#include <gtest/gtest.h>

#include <limits>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/tests/CatalogTestValues.hpp"

namespace corvane {
namespace {

using testing_values::hubDescriptor;

TEST(ModelDescriptors, JSONHasTheFifteenKeysAndReadsBackEqual) {
    const ModelDescriptor d = hubDescriptor();
    const nlohmann::json json = d;
    std::vector<std::string> keys;
    // nlohmann's default object keeps its keys sorted, so the expected list is in alphabetical
    // order, not in the order of the struct's fields.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "displayName", "id", "largestFileBytes", "layout",
                                              "licenseAcknowledgementRequired", "licenseName", "metadataBytes",
                                              "metadataFileCount", "minimumBudgetBytes", "notes", "payloadBytes",
                                              "payloadFileCount", "runner", "source"}));
    EXPECT_EQ(ModelDescriptor::decode(StrictReader(json)), d);
}

// An absent minimum has two accepted spellings when reading, a missing key and an explicit null.
// Writing uses just the first.
TEST(ModelDescriptors, AbsentMinimumIsLeftOutAndReadsBackAbsent) {
    ModelDescriptor d = hubDescriptor();
    d.minimumBudgetBytes.reset();
    const nlohmann::json json = d;
    EXPECT_FALSE(json.contains("minimumBudgetBytes"));
    EXPECT_EQ(ModelDescriptor::decode(StrictReader(json)), d);
    nlohmann::json withNull = json;
    withNull["minimumBudgetBytes"] = nullptr;
    EXPECT_EQ(ModelDescriptor::decode(StrictReader(withNull)), d);
}

TEST(ModelDescriptors, EveryOtherKeyIsRequired) {
    const nlohmann::json json = hubDescriptor();
    // Removes one key at a time from a fresh copy, so each failure can be blamed on a single key.
    // The skipped key is the optional one.
    for (const auto& [key, value] : json.items()) {
        if (key == "minimumBudgetBytes") continue;
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(ModelDescriptor::decode(StrictReader(missing)), StrictReadError) << key;
    }
    nlohmann::json wrongType = json;
    // Numbers are not converted from text: the string "1000" is refused although the number 1000
    // would be accepted.
    wrongType["payloadBytes"] = "1000";
    EXPECT_THROW(ModelDescriptor::decode(StrictReader(wrongType)), StrictReadError);
    nlohmann::json negative = json;
    // Byte counts are unsigned, so -1 must be refused and not wrap round to a huge size.
    negative["payloadBytes"] = -1;
    EXPECT_THROW(ModelDescriptor::decode(StrictReader(negative)), StrictReadError);
}

// Decoding checks shape, not meaning. A branch name as revision and a file count of 0 are both
// accepted, and the unknown key "extra" is ignored. A caller that needs a pinned revision has to
// check for it.
TEST(ModelDescriptors, UnpinnedRevisionsAndZeroCountsDecode) {
    nlohmann::json json = hubDescriptor("m", "a/b", "main");
    json["payloadFileCount"] = 0;
    json["extra"] = true;
    const auto d = ModelDescriptor::decode(StrictReader(json));
    EXPECT_EQ(d.source.repoRef()->revision, "main");
    EXPECT_EQ(d.payloadFileCount, 0);
}

TEST(ModelDescriptors, TotalsSaturate) {
    ModelDescriptor d = hubDescriptor();
    EXPECT_EQ(d.totalBytes(), 1020u);
    EXPECT_EQ(d.totalFileCount(), 6);
    // Plain unsigned addition of the two largest values would wrap to 18446744073709551614, one
    // below the maximum, and signed overflow of the file counts would be undefined. The totals
    // stop at the largest value instead.
    d.payloadBytes = d.metadataBytes = std::numeric_limits<std::uint64_t>::max();
    d.payloadFileCount = d.metadataFileCount = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(d.totalBytes(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(d.totalFileCount(), std::numeric_limits<std::int64_t>::max());
}

TEST(ModelDescriptors, ReplacingSourceKeepsEverythingElse) {
    ModelDescriptor d = hubDescriptor();
    d.source = ModelSource::locallyBuilt("tool");
    const auto moved = d.replacingSource("Owner/Name", std::string(40, 'b'));
    EXPECT_EQ(moved.source, ModelSource::huggingFaceRepo({"Owner/Name", std::string(40, 'b')}));
    // Putting the old source back into the moved copy must give the original again, which shows
    // that no other field changed.
    ModelDescriptor expected = moved;
    expected.source = d.source;
    EXPECT_EQ(expected, d);
    // A locally built model has no repository, and sourceRepoID gives an empty string for it. It
    // also shows that replacingSource left d itself alone.
    EXPECT_EQ(d.sourceRepoID(), "");
}

}  // namespace
}  // namespace corvane
