/*
 * Runs one set of slot and matching rules against two checkpoint stores, one in memory and one
 * kept in user defaults, then pins what is particular to the second: its key layout, its JSON
 * text, when it flushes and what it does with values it cannot read. sampleCheckpoint builds a
 * complete record and keyOf derives the lookup key from it, so a test can change one field and see
 * whether the lookup still succeeds. Each test makes its own store, so nothing carries over
 * between them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "verification/checkpoints/ArtifactVerificationCheckpointStore.hpp"

namespace corvane {
namespace {

using Kind = ArtifactVerificationRequestKind;

// Only the path and kind vary. Two calls with the same arguments give equal keys, which lets tests
// build a lookup key from a second sample instead of keeping the first.
ArtifactVerificationCheckpoint sampleCheckpoint(std::string rootPath, Kind kind) {
    ArtifactVerificationCheckpoint c;
    c.rootPath = std::move(rootPath);
    c.model = ModelID::kimiK3;
    c.repository = {"selvarek/Kimi-K3-corvane", std::string(40, 'a')};
    c.treeIdentity = std::string(64, 'b');
    c.selectedPlanIdentity = std::string(64, 'c');
    c.requestKind = kind;
    c.persistentVolume = {"0f1e2d3c-0000-4000-8000-000000000001"};
    c.root = ArtifactFilesystemIdentity{5, 77, 4096, 1000, 10, 2000, 20};
    // 1,800,000,000 s is 2027-01-15T08:00:00Z, the date the JSON test looks for. The extra 250 ms
    // is there to be lost in the round trip through user defaults.
    c.updatedAt = SystemTime{} + std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250);
    c.files = {ArtifactVerifiedFile{"layers/0.bin", 300, FileDigest::sha256(std::string(64, 'd')), true,
                                    ArtifactFilesystemIdentity{5, 78, 300, 1, 2, 3, 4}}};
    return c;
}

// Volume, root identity, file list and time stay out of the key, so a difference in those cannot
// be seen by the lookup itself.
ArtifactVerificationCheckpointKey keyOf(const ArtifactVerificationCheckpoint& c) {
    return {c.rootPath, c.model, c.repository, c.treeIdentity, c.selectedPlanIdentity, c.requestKind};
}

// Both stores must obey the same slot and acceptance rules.
struct StoreCase {
    std::string name;
    // A factory, not a store, because the parameter object outlives a single test while the stores
    // must not.
    std::function<std::unique_ptr<ArtifactVerificationCheckpointStore>()> make;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure output.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class CheckpointStoreTest : public ::testing::TestWithParam<StoreCase> {
protected:
    std::unique_ptr<ArtifactVerificationCheckpointStore> store = GetParam().make();
};

// Paths are normalised both when saving and when looking up: a record saved under
// /private/var/models/m is found through /var/models/m, and the reverse.
TEST_P(CheckpointStoreTest, PrivateVarAndVarShareOneSlotBothWays) {
    store->record(sampleCheckpoint("/private/var/models/m", Kind::full));
    auto key = keyOf(sampleCheckpoint("/var/models/m", Kind::full));
    ASSERT_TRUE(store->checkpoint(key).has_value());
    // The trailing "/./" has to be dropped too, or this record would sit under a different path
    // than /var/models/n.
    store->record(sampleCheckpoint("/var/models/n/./", Kind::full));
    EXPECT_TRUE(store->checkpoint(keyOf(sampleCheckpoint("/private/var/models/n", Kind::full))).has_value());
}

TEST_P(CheckpointStoreTest, KindsAreKeptSideBySideAndDiscardedSeparatelyOrTogether) {
    store->record(sampleCheckpoint("/m", Kind::full));
    store->record(sampleCheckpoint("/m", Kind::spotCheck));
    store->discard("/m", Kind::spotCheck);
    EXPECT_TRUE(store->checkpoint(keyOf(sampleCheckpoint("/m", Kind::full))).has_value());
    EXPECT_FALSE(store->checkpoint(keyOf(sampleCheckpoint("/m", Kind::spotCheck))).has_value());
    // Saved again so that the discard without a kind has two records to remove.
    store->record(sampleCheckpoint("/m", Kind::spotCheck));
    store->discard("/m", std::nullopt);
    EXPECT_FALSE(store->checkpoint(keyOf(sampleCheckpoint("/m", Kind::full))).has_value());
    EXPECT_FALSE(store->checkpoint(keyOf(sampleCheckpoint("/m", Kind::spotCheck))).has_value());
}

// Path and kind alone choose the slot; the revision is only compared on lookup. The second save
// therefore overwrites the first, and the earlier key reaches the slot but no longer matches it.
TEST_P(CheckpointStoreTest, ASaveForOtherCircumstancesReplacesTheSlot) {
    const auto earlier = sampleCheckpoint("/m", Kind::full);
    auto later = earlier;
    later.repository.revision = std::string(40, 'e');
    store->record(earlier);
    store->record(later);
    EXPECT_FALSE(store->checkpoint(keyOf(earlier)).has_value());
    EXPECT_TRUE(store->checkpoint(keyOf(later)).has_value());
}

TEST_P(CheckpointStoreTest, IdentityDifferingOnlyInLetterCaseIsRefused) {
    const auto stored = sampleCheckpoint("/m", Kind::full);
    store->record(stored);
    auto key = keyOf(stored);
    key.treeIdentity = std::string(64, 'B');
    EXPECT_FALSE(store->checkpoint(key).has_value());
    // Rebuilt so that the model is the only difference; with the altered identity left in, the
    // refusal would say nothing about the model.
    key = keyOf(stored);
    key.model = ModelID::deepseekV4Flash;
    EXPECT_FALSE(store->checkpoint(key).has_value());
}

// An empty list is a valid record, unlike a missing files key, which makes the stored value
// unreadable.
TEST_P(CheckpointStoreTest, EmptyFileListRoundTrips) {
    auto c = sampleCheckpoint("/m", Kind::spotCheck);
    c.files.clear();
    store->record(c);
    const auto back = store->checkpoint(keyOf(c));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->files.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CheckpointStoreTest,
    ::testing::Values(StoreCase{"inMemory", [] { return std::make_unique<InMemoryVerificationCheckpointStore>(); }},
                      StoreCase{"userDefaults",
                                [] {
                                    return std::make_unique<UserDefaultsVerificationCheckpointStore>(
                                        std::make_shared<InMemoryUserDefaults>(), "corvane.kit.verifying.");
                                }}),
    [](const auto& info) { return info.param.name; });

TEST(CheckpointStoreRoundTrip, InMemoryKeepsFullPrecisionDefaultsLoseTheFraction) {
    const auto c = sampleCheckpoint("/m", Kind::full);
    InMemoryVerificationCheckpointStore memory;
    memory.record(c);
    EXPECT_EQ(memory.checkpoint(keyOf(c)), c);

    auto defaults = std::make_shared<InMemoryUserDefaults>();
    UserDefaultsVerificationCheckpointStore store(defaults, "corvane.kit.verifying.");
    store.record(c);
    // The key is the prefix, the kind, a dot and the path. The prefix brings its own trailing dot.
    // Values already stored are found only while this layout stays the same.
    ASSERT_TRUE(defaults->data("corvane.kit.verifying.full./m").has_value());
    auto expected = c;
    expected.updatedAt = SystemTime{} + std::chrono::seconds(1'800'000'000);
    EXPECT_EQ(store.checkpoint(keyOf(c)), expected);
}

// Counts the writes the defaults are asked to make at once.
class CountingDefaults final : public UserDefaults {
public:
    std::optional<DefaultsValue> value(std::string_view key) const override { return inner.value(key); }
    void set(std::string_view key, DefaultsValue value) override { inner.set(key, std::move(value)); }
    void remove(std::string_view key) override { inner.remove(key); }
    std::vector<std::string> keys() const override { return inner.keys(); }
    // Only counts. The value is already in inner once set returns, so reads do not depend on this
    // call.
    bool synchronize() override {
        ++synchronizations;
        return true;
    }
    InMemoryUserDefaults inner;
    int synchronizations = 0;
};

// Fifty saves cause no flush, while one discard covering all kinds causes exactly one.
TEST(CheckpointStoreWrites, SavesAreLeftToBufferedWritingRemovalsAreWrittenAtOnce) {
    auto defaults = std::make_shared<CountingDefaults>();
    UserDefaultsVerificationCheckpointStore store(defaults, "corvane.kit.verifying.");
    for (int i = 0; i < 50; ++i) store.record(sampleCheckpoint("/m", Kind::full));
    EXPECT_EQ(defaults->synchronizations, 0);
    store.discard("/m", std::nullopt);
    EXPECT_EQ(defaults->synchronizations, 1);
}

TEST(CheckpointJSON, KeysSortedSlashesUnescapedWholeSeconds) {
    const std::string text = sampleCheckpoint("/m/x", Kind::spotCheck).jsonText();
    EXPECT_NE(text.find("\"rootPath\":\"/m/x\""), std::string::npos);
    EXPECT_NE(text.find("\"requestKind\":\"spotCheck\""), std::string::npos);
    EXPECT_NE(text.find("\"updatedAt\":\"2027-01-15T08:00:00Z\""), std::string::npos);
    EXPECT_LT(text.find("\"files\""), text.find("\"model\""));
}

// Unreadable stored values read as none and stay where they are.
struct StoredValueCase {
    std::string name;
    std::string from;
    std::string to;
};
void PrintTo(const StoredValueCase& c, std::ostream* os) { *os << c.name; }

class UnreadableStoredValue : public ::testing::TestWithParam<StoredValueCase> {};

// Damages one spot in otherwise valid text and writes it under the store's own key, bypassing
// record, so the refusal can only come from that spot.
TEST_P(UnreadableStoredValue, ReadsAsNoneAndIsKept) {
    const auto c = sampleCheckpoint("/m", Kind::full);
    std::string text = c.jsonText();
    const auto at = text.find(GetParam().from);
    // Stops a case whose text no longer occurs in the JSON; replace would throw on npos.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, GetParam().from.size(), GetParam().to);
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    UserDefaultsVerificationCheckpointStore store(defaults, "p.");
    defaults->setData("p.full./m", DefaultsData(text.begin(), text.end()));
    EXPECT_FALSE(store.checkpoint(keyOf(c)).has_value());
    // A failed read must not delete the value.
    EXPECT_TRUE(defaults->data("p.full./m").has_value());
}

// Each pair replaces the first occurrence only. For notJSON that is the opening brace of the whole
// document, which leaves the brackets unbalanced.
INSTANTIATE_TEST_SUITE_P(
    Values, UnreadableStoredValue,
    ::testing::Values(StoredValueCase{"schemaVersion2", "\"schemaVersion\":1", "\"schemaVersion\":2"},
                      StoredValueCase{"unknownKind", "\"requestKind\":\"full\"", "\"requestKind\":\"deep\""},
                      StoredValueCase{"dateWithFraction", "08:00:00Z", "08:00:00.5Z"},
                      StoredValueCase{"noFilesKey", "\"files\":", "\"filez\":"}, StoredValueCase{"notJSON", "{", "["}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
