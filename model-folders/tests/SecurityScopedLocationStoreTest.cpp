/*
 * Tests the location store against a scripted coding first, then against the system coding and
 * real folders, and last with bookmarks kept in user defaults. The scripted coding counts calls
 * and fails on demand, which lets the tests check that each successful start is paired with a stop
 * and that failures leave the stored bytes alone. Tests plant bytes directly through persistence
 * when they need a known old bookmark, and go through remember when the making of one is part of
 * the check.
 */
#include "model-folders/SecurityScopedLocationStore.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace corvane {
namespace {

// A coding whose answers the test sets, recording every call.
class ScriptedCoding : public SecurityScopedURLCoding {
public:
    bool failCreate = false;
    bool failResolve = false;
    bool refuseAccess = false;
    bool stale = false;
    // Calls are counted whether or not they succeed, so a refused start or a failed creation still
    // shows up.
    int creates = 0, starts = 0, stops = 0;

    // The bytes are the path followed by a digit for the call number: the first bookmark for /m is
    // '/', 'm', '1'. Two bookmarks of the same path therefore differ, and a test can tell a
    // renewed one from the old. The digit holds for up to nine calls.
    std::vector<std::uint8_t> bookmarkData(const std::string& url) override {
        ++creates;
        if (failCreate) throw std::runtime_error("disk on fire");
        std::vector<std::uint8_t> bytes(url.begin(), url.end());
        bytes.push_back(static_cast<std::uint8_t>('0' + creates));
        return bytes;
    }
    ResolvedBookmark resolve(const std::vector<std::uint8_t>& bookmark) override {
        if (failResolve) throw std::runtime_error("bad data");
        // Drops the trailing mark to get the path back, so '/', 'm', 'x' resolves to /m. The
        // bookmark must hold at least one byte.
        return ResolvedBookmark{std::string(bookmark.begin(), bookmark.end() - 1), stale};
    }
    bool startAccessing(const std::string&) override {
        ++starts;
        return !refuseAccess;
    }
    void stopAccessing(const std::string&) override { ++stops; }
};

// Members are built in declaration order, so coding and persistence have to come before the store
// that receives them.
struct StoreFixture : ::testing::Test {
    std::shared_ptr<ScriptedCoding> coding = std::make_shared<ScriptedCoding>();
    std::shared_ptr<InMemoryBookmarkPersistence> persistence = std::make_shared<InMemoryBookmarkPersistence>();
    SecurityScopedLocationStore store{coding, persistence};
    // A bookmark of /m whose last byte is a letter, which bookmarkData does not produce, so it
    // cannot be mistaken for a fresh one.
    const std::vector<std::uint8_t> oldBytes{'/', 'm', 'x'};
};

TEST_F(StoreFixture, ResolvingNothingStoredNamesTheLocation) {
    try {
        store.resolve("download-destination");
        FAIL();
    } catch (const SecurityScopedBookmarkError& error) {
        EXPECT_EQ(error, SecurityScopedBookmarkError::noStoredBookmark("download-destination"));
        EXPECT_STREQ(error.what(), "no bookmark stored under 'download-destination'");
    }
}

// A failed resolve must not discard the bookmark. The second attempt proves it: had the bytes been
// dropped, the error would say that nothing is stored.
TEST_F(StoreFixture, UnresolvableBytesStayStored) {
    persistence->save(oldBytes, "m");
    coding->failResolve = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            store.resolve("m");
            FAIL();
        } catch (const SecurityScopedBookmarkError& error) {
            EXPECT_STREQ(error.what(), "bookmark 'm' could not be resolved: bad data");
        }
    }
    EXPECT_EQ(persistence->load("m"), oldBytes);
}

// A stale bookmark still resolves to its path; renewing it is an extra that may fail without
// failing resolve. The renewal starts access, makes new bytes, saves them and stops access, and
// each row breaks it at a different step or lets it finish. The result stays marked stale unless
// the new bytes were made.
TEST(StaleBookmarkTest, RefreshOutcomes) {
    struct Case {
        const char* what;
        bool refuseAccess, failCreate;
        bool expectStale;
        // Zero when access was refused, because there is no grant to end; one otherwise, even when
        // creation threw.
        int stops;
        bool rewritten;
    };
    const Case cases[] = {
        {"access refused", true, false, true, 0, false},
        {"creation failed", false, true, true, 1, false},
        {"rewritten", false, false, false, 1, true},
    };
    for (const auto& c : cases) {
        auto coding = std::make_shared<ScriptedCoding>();
        auto persistence = std::make_shared<InMemoryBookmarkPersistence>();
        SecurityScopedLocationStore store(coding, persistence);
        const std::vector<std::uint8_t> old{'/', 'm', 'x'};
        persistence->save(old, "loc");
        coding->stale = true;
        coding->refuseAccess = c.refuseAccess;
        coding->failCreate = c.failCreate;
        auto resolved = store.resolve("loc");
        EXPECT_EQ(resolved.url, "/m") << c.what;
        EXPECT_EQ(resolved.isStale, c.expectStale) << c.what;
        EXPECT_EQ(coding->starts, 1) << c.what;
        EXPECT_EQ(coding->stops, c.stops) << c.what;
        // Without access no new bookmark is attempted.
        EXPECT_EQ(coding->creates, c.refuseAccess ? 0 : 1) << c.what;
        // The scripted coding's first bookmark for /m, ending in '1' where the old one ends in
        // 'x'.
        const std::vector<std::uint8_t> renewed{'/', 'm', '1'};
        EXPECT_EQ(persistence->load("loc"), c.rewritten ? renewed : old) << c.what;
    }
}

// New bytes must exist before the old ones are replaced, so a failure for /other leaves the
// bookmark of /new in place.
TEST_F(StoreFixture, RememberReplacesAndAFailureKeepsTheOldBytes) {
    persistence->save(oldBytes, "m");
    auto bytes = store.remember("/new", "m");
    EXPECT_EQ(persistence->load("m"), bytes);
    coding->failCreate = true;
    try {
        store.remember("/other", "m");
        FAIL();
    } catch (const SecurityScopedBookmarkError& error) {
        EXPECT_STREQ(error.what(), "could not bookmark '/other': disk on fire");
    }
    EXPECT_EQ(persistence->load("m"), bytes);
}

// The callback's result and its exceptions pass through withAccess, and the stop happens in both
// cases.
TEST_F(StoreFixture, WithAccessBalancesStartAndStop) {
    // The path /a has two characters, hence 2.
    EXPECT_EQ(store.withAccess("/a", [](const std::string& url) { return url.size(); }), 2u);
    EXPECT_THROW(store.withAccess("/a", [](const std::string&) -> int { throw std::logic_error("x"); }),
                 std::logic_error);
    // One start for the call that returned and one for the call that threw.
    EXPECT_EQ(coding->starts, 2);
    EXPECT_EQ(coding->stops, 2);
    coding->refuseAccess = true;
    bool ran = false;
    try {
        store.withAccess("/a", [&](const std::string&) {
            ran = true;
            return 0;
        });
        FAIL();
    } catch (const SecurityScopedBookmarkError& error) {
        EXPECT_STREQ(error.what(), "startAccessingSecurityScopedResource refused '/a'");
    }
    // A refusal comes before the callback runs, and since nothing was started the number of stops
    // stays at 2.
    EXPECT_FALSE(ran);
    EXPECT_EQ(coding->stops, 2);
}

TEST_F(StoreFixture, ForgetAndKeys) {
    // Forgetting a key that was never stored is no error.
    store.forget("never");
    persistence->save(oldBytes, "b");
    persistence->save(oldBytes, "a");
    persistence->save(oldBytes, "");
    // Keys come back sorted, not in the order of saving: b was saved before a.
    EXPECT_EQ(persistence->storedKeys(), (std::vector<std::string>{"", "a", "b"}));
    EXPECT_TRUE(store.hasBookmark(""));
    store.forget("a");
    EXPECT_FALSE(store.hasBookmark("a"));
}

// Runs the store over the system coding and a real directory, including what happens once that
// directory is gone.
TEST(SystemCodingTest, RemembersAndResolvesARealFolderAndCountsGrants) {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and the path
    // may be copied only after the call.
    char pattern[] = "/tmp/corvane-location-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
    SecurityScopedLocationStore store(coding, std::make_shared<InMemoryBookmarkPersistence>());
    store.remember(folder, "download-destination");
    auto resolved = store.resolve("download-destination");
    EXPECT_EQ(resolved, (ResolvedBookmark{folder, false}));
    store.withResolvedAccess("download-destination", [&](const std::string& url) {
        // The grant is open just while the callback runs; the count is back at 0 once
        // withResolvedAccess returns.
        EXPECT_EQ(coding->openGrants(url), 1);
        return 0;
    });
    EXPECT_EQ(coding->openGrants(folder), 0);
    EXPECT_FALSE(coding->startAccessing(folder + "/missing"));

    // The directory is empty, so a plain remove is enough. The bookmark itself is still stored,
    // which is why the error must be a failed resolution and not a missing bookmark.
    std::filesystem::remove(folder);
    try {
        store.resolve("download-destination");
        FAIL();
    } catch (const SecurityScopedBookmarkError& error) {
        EXPECT_TRUE(std::holds_alternative<SecurityScopedBookmarkError::ResolutionFailed>(error.value()));
    }
}

}  // namespace
}  // namespace corvane

#include "platform/defaults/FileUserDefaults.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"

namespace corvane {
namespace {

// The key in the defaults is the prefix followed by the location's name, as the direct look at the
// defaults shows.
TEST(UserDefaultsPersistenceTest, KeysCarryThePrefixAndOnlyDataCounts) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    UserDefaultsBookmarkPersistence persistence(defaults, UserDefaultsBookmarkPersistence::applicationPrefix);
    persistence.save({1, 2, 3}, "download-destination");
    EXPECT_EQ(defaults->data("corvane.kit.location.download-destination"), (DefaultsData{1, 2, 3}));
    persistence.save({4}, "");
    EXPECT_EQ(defaults->data("corvane.kit.location."), (DefaultsData{4}));
    // Written past the persistence under the full key, so load("text") finds a value of the wrong
    // type and must treat it as absent.
    defaults->setString("corvane.kit.location.text", "not data");
    EXPECT_FALSE(persistence.load("text").has_value());
    persistence.remove("download-destination");
    // Removing an unknown key does nothing.
    persistence.remove("never-saved");
    EXPECT_FALSE(persistence.load("download-destination").has_value());
}

// Shows that the defaults file alone is enough to find the folder again.
TEST(UserDefaultsPersistenceTest, ALocationSurvivesARestartOfTheStore) {
    char pattern[] = "/tmp/corvane-defaults-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    std::filesystem::create_directory(folder + "/models");
    FileUserDefaultsOptions options;
    options.path = folder + "/defaults.json";
    {
        // The inner scope destroys the first defaults, coding and store before the second set is
        // built, so nothing held in memory can help the later resolve.
        auto defaults = std::make_shared<FileUserDefaults>(options);
        SecurityScopedLocationStore store(std::make_shared<SystemSecurityScopedURLCoding>(),
                                          std::make_shared<UserDefaultsBookmarkPersistence>(
                                              defaults, UserDefaultsBookmarkPersistence::applicationPrefix));
        store.remember(folder + "/models", "download-destination");
    }
    // Opened on the same path, this object has only what the first one left on disk.
    auto defaults = std::make_shared<FileUserDefaults>(options);
    SecurityScopedLocationStore store(std::make_shared<SystemSecurityScopedURLCoding>(),
                                      std::make_shared<UserDefaultsBookmarkPersistence>(
                                          defaults, UserDefaultsBookmarkPersistence::applicationPrefix));
    EXPECT_EQ(store.resolve("download-destination"), (ResolvedBookmark{folder + "/models", false}));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace corvane
