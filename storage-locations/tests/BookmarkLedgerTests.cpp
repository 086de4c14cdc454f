/*
 * Runs one set of contract tests against both ledger implementations, then looks at how the
 * defaults-backed one stores its data. A record lives under the prefix plus its key, and a
 * separate index entry lists the keys. The later tests change the shared defaults directly, which
 * puts the two out of step, and then check what the ledger still reports. The last test closes and
 * reopens a defaults file to show that both the record and the index persist. Test records come
 * from bookmarkOf, whose fixed creation time makes the expected JSON exact.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/defaults/FileUserDefaults.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"

namespace corvane {
namespace {

// Counts from the Unix epoch: 1'700'000'000 is 2023-11-14T22:13:20Z, the createdAt text the layout
// test expects.
SystemTime bookmarkAt(std::int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// Builds a bookmark that has not been resolved yet: 412 is the byte count, the two empty optionals
// are the last resolved path and time, and both counters start at zero. Tests set those later
// fields themselves when they need them.
StorageBookmark bookmarkOf(std::string key, std::string path = "/data/models") {
    return StorageBookmark{
        StorageKey{std::move(key)}, bookmarkAt(1'700'000'000), std::move(path), 412, std::nullopt, std::nullopt, 0, 0};
}

std::string text(const DefaultsData& data) { return std::string(data.begin(), data.end()); }

struct LedgerKind {
    std::string name;
    std::function<std::shared_ptr<BookmarkLedger>()> make;
};
std::ostream& operator<<(std::ostream& out, const LedgerKind& kind) { return out << kind.name; }

class BothLedgers : public ::testing::TestWithParam<LedgerKind> {};

// Recording an existing key replaces the whole bookmark instead of adding a second one, and the
// keys come back sorted although "b" went in first. "b" counts as moved because it was recorded at
// "/elsewhere" and last resolved to "/moved"; "a" has no resolved path, so it has not moved.
TEST_P(BothLedgers, RecordReplaceListAndRemove) {
    auto ledger = GetParam().make();
    EXPECT_TRUE(ledger->allKeys().empty());
    ledger->record(bookmarkOf("b"));
    ledger->record(bookmarkOf("a"));
    auto second = bookmarkOf("b", "/elsewhere");
    second.lastResolvedPath = "/moved";
    second.lastResolvedAt = bookmarkAt(1'700'000'100);
    second.resolveCount = 3;
    second.staleRewriteCount = 1;
    ledger->record(second);
    EXPECT_EQ(ledger->allKeys(), (std::vector<StorageKey>{{"a"}, {"b"}}));
    EXPECT_EQ(ledger->bookmark(StorageKey{"b"}), second);
    EXPECT_TRUE(ledger->bookmark(StorageKey{"b"})->hasMoved());
    EXPECT_FALSE(ledger->bookmark(StorageKey{"a"})->hasMoved());
    // Removing a key that was not recorded leaves the others in place and raises no error.
    ledger->remove(StorageKey{"never"});
    EXPECT_EQ(ledger->allKeys().size(), 2u);
    ledger->remove(StorageKey{"a"});
    EXPECT_EQ(ledger->allKeys(), (std::vector<StorageKey>{{"b"}}));
    EXPECT_FALSE(ledger->bookmark(StorageKey{"a"}));
}

// The four threads write distinct keys, k0 to k24, k100 to k124, k200 to k224 and k300 to k324, so
// 100 must remain. Adding a key to a stored index means reading it, changing it and writing it
// back; if two writers overlapped there, one key would be lost and the count would drop.
TEST_P(BothLedgers, ConcurrentWritersKeepEveryKey) {
    auto ledger = GetParam().make();
    std::vector<std::thread> writers;
    // The lambda takes t by value because the loop goes on changing it while the threads run; the
    // ledger is captured by reference and outlives them.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) ledger->record(bookmarkOf("k" + std::to_string(t * 100 + i)));
        });
    // Every writer must be joined before the count is read, and a std::thread destroyed while
    // still joinable would end the process.
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(ledger->allKeys().size(), 100u);
}

// Each case holds a factory and not a ledger, so every test starts from an empty store of its own.
// The name becomes part of the test name, so it must be unique and hold only characters that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Ledgers, BothLedgers,
                         ::testing::Values(LedgerKind{"UserDefaults",
                                                      [] {
                                                          return std::make_shared<UserDefaultsBookmarkLedger>(
                                                              std::make_shared<InMemoryUserDefaults>(),
                                                              "corvane.kit.ledger.");
                                                      }},
                                           LedgerKind{"InMemory",
                                                      [] { return std::make_shared<InMemoryBookmarkLedger>(); }}),
                         [](const auto& info) { return info.param.name; });

// Members are initialised in declaration order, so defaults must stay above the ledger that is
// built from it. Keeping the pointer here lets tests read and damage the raw entries behind the
// ledger.
struct DefaultsLedger : ::testing::Test {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    UserDefaultsBookmarkLedger ledger{defaults, UserDefaultsBookmarkLedger::applicationPrefix};
};

// Pins the exact bytes on disk terms: JSON keys in alphabetical order, no spaces, and times in
// whole UTC seconds. The resolved time is 61 seconds after creation, so 22:13:20 becomes 22:14:21.
// The second record shows that unset optionals are left out and not written as null. A change to
// this text would make entries stored earlier unreadable or different.
TEST_F(DefaultsLedger, StoredLayoutIsCompactSortedJSONAndASortedIndex) {
    auto record = bookmarkOf("download-destination", "/media/me/Models/a/b");
    record.lastResolvedPath = "/media/me/Models/a/b";
    record.lastResolvedAt = bookmarkAt(1'700'000'061);
    ledger.record(record);
    ledger.record(bookmarkOf("artifact-location.X"));
    EXPECT_EQ(ledger.indexKey(), "corvane.kit.ledger.__keys");
    EXPECT_EQ(defaults->stringArray("corvane.kit.ledger.__keys"),
              (std::vector<std::string>{"artifact-location.X", "download-destination"}));
    EXPECT_EQ(text(*defaults->data("corvane.kit.ledger.download-destination")),
              R"({"byteCount":412,"createdAt":"2023-11-14T22:13:20Z","key":"download-destination",)"
              R"("lastResolvedAt":"2023-11-14T22:14:21Z","lastResolvedPath":"/media/me/Models/a/b",)"
              R"("recordedPath":"/media/me/Models/a/b","resolveCount":0,"staleRewriteCount":0})");
    EXPECT_EQ(text(*defaults->data("corvane.kit.ledger.artifact-location.X")),
              R"({"byteCount":412,"createdAt":"2023-11-14T22:13:20Z","key":"artifact-location.X",)"
              R"("recordedPath":"/data/models","resolveCount":0,"staleRewriteCount":0})");
}

// Copying the ledger copies its access to the defaults, not the records, so a write through the
// copy is visible through the original.
TEST_F(DefaultsLedger, CopiesReachTheSameStore) {
    UserDefaultsBookmarkLedger copy = ledger;
    copy.record(bookmarkOf("a"));
    EXPECT_EQ(ledger.bookmark(StorageKey{"a"}), bookmarkOf("a"));
}

struct DamagedEntry {
    std::string name;
    DefaultsValue stored;
};
std::ostream& operator<<(std::ostream& out, const DamagedEntry& entry) { return out << entry.name; }

class DamagedLedgerEntries : public ::testing::TestWithParam<DamagedEntry> {};

// A damaged entry reads as no bookmark, but damage() reports it and its key stays in the index, so
// a caller can tell it from a key that was not recorded.
TEST_P(DamagedLedgerEntries, ReadAsNoneAreReportedAndStayListed) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    UserDefaultsBookmarkLedger ledger(defaults, "p.");
    ledger.record(bookmarkOf("m"));
    // The valid record comes first so that the index lists "m"; only then is its value replaced
    // behind the ledger's back.
    defaults->set("p.m", GetParam().stored);
    EXPECT_FALSE(ledger.bookmark(StorageKey{"m"}));
    EXPECT_TRUE(ledger.damage(StorageKey{"m"}));
    EXPECT_EQ(ledger.allKeys(), (std::vector<StorageKey>{{"m"}}));
    EXPECT_EQ(defaults->value("p.m"), GetParam().stored);  // left as it is, never rewritten
}

DefaultsData bytes(std::string_view text) { return DefaultsData(text.begin(), text.end()); }

// Each entry breaks one rule of the strict reader: text cut off in mid-object, resolveCount left
// out, a fraction in the seconds, a number where the path belongs, and a string value where the
// defaults should hold data. Apart from the fault, the three complete objects are valid, so each
// failure has a single cause.
INSTANTIATE_TEST_SUITE_P(
    Ledger, DamagedLedgerEntries,
    ::testing::Values(
        DamagedEntry{"NotJSON", bytes("{\"key\":")},
        DamagedEntry{"MissingCount", bytes(R"({"byteCount":1,"createdAt":"2023-11-14T22:13:20Z","key":"m",)"
                                           R"("recordedPath":"/x","staleRewriteCount":0})")},
        DamagedEntry{"FractionalDate", bytes(R"({"byteCount":1,"createdAt":"2023-11-14T22:13:20.5Z","key":"m",)"
                                             R"("recordedPath":"/x","resolveCount":0,"staleRewriteCount":0})")},
        DamagedEntry{"PathOfWrongType", bytes(R"({"byteCount":1,"createdAt":"2023-11-14T22:13:20Z","key":"m",)"
                                              R"("recordedPath":7,"resolveCount":0,"staleRewriteCount":0})")},
        DamagedEntry{"TextInsteadOfData", std::string("/x")}),
    [](const auto& info) { return info.param.name; });

// An index of the wrong type counts as empty and does not block writing: the next record replaces
// it with a list that holds just the new key.
TEST_F(DefaultsLedger, AMistypedIndexIsEmptyAndReplacedByTheNextRecord) {
    defaults->setString("corvane.kit.ledger.__keys", "oops");
    EXPECT_TRUE(ledger.allKeys().empty());
    ledger.record(bookmarkOf("z"));
    EXPECT_EQ(defaults->stringArray("corvane.kit.ledger.__keys"), (std::vector<std::string>{"z"}));
}

// A missing record is not damage. The key stays listed because allKeys answers from the index
// without checking that each record exists.
TEST_F(DefaultsLedger, AListedKeyWhoseRecordIsGoneStaysListed) {
    ledger.record(bookmarkOf("gone"));
    defaults->remove("corvane.kit.ledger.gone");
    EXPECT_EQ(ledger.allKeys(), (std::vector<StorageKey>{{"gone"}}));
    EXPECT_FALSE(ledger.bookmark(StorageKey{"gone"}));
    EXPECT_FALSE(ledger.damage(StorageKey{"gone"}));
}

TEST(BookmarkLedgerFile, RecordsSurviveARestartOfTheDefaultsFile) {
    TemporaryFolder folder;
    FileUserDefaultsOptions options;
    options.path = folder.file("defaults.json");
    auto record = bookmarkOf("download-destination");
    record.lastResolvedPath = "/data/models";
    record.lastResolvedAt = bookmarkAt(1'700'000'500);
    record.resolveCount = 2;
    {
        // The inner block destroys the first defaults object before the file is opened again, so
        // the values read below can only come from the file. synchronize() is checked first, to
        // tell a failed write from a failed read.
        auto defaults = std::make_shared<FileUserDefaults>(options);
        UserDefaultsBookmarkLedger(defaults, UserDefaultsBookmarkLedger::applicationPrefix).record(record);
        EXPECT_TRUE(defaults->synchronize());
    }
    auto reopened = std::make_shared<FileUserDefaults>(options);
    UserDefaultsBookmarkLedger ledger(reopened, UserDefaultsBookmarkLedger::applicationPrefix);
    EXPECT_EQ(ledger.bookmark(StorageKey{"download-destination"}), record);
    EXPECT_EQ(ledger.allKeys(), (std::vector<StorageKey>{{"download-destination"}}));
}

}  // namespace
}  // namespace corvane
