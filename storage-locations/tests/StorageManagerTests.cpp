/*
 * Checks how a storage manager remembers folders as bookmarks, opens them again as access scopes
 * and releases them. Remembering turns a path into bytes, stores them under a key and writes a
 * ledger record; resolving reads the bytes back, starts access and updates that record. The
 * fixture shares one scripted coding, one in-memory store and one ledger with each manager it
 * makes, so tests can inject failures and look at what was written. The last group puts the system
 * coding over scripted file identities to check when a stale bookmark may be renewed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/volumes/VolumeIdentity.hpp"
#include "storage-locations/manager/StorageManager.hpp"

namespace corvane {
namespace {

// A coding whose answers the test sets; bookmark bytes are the path followed by "#".
class ScriptedCoding : public SecurityScopedURLCoding {
public:
    // These switches may be flipped between calls on a live manager, which is how a test makes a
    // bookmark go stale or break after it was remembered.
    std::atomic<bool> failCreate{false};
    std::atomic<bool> failResolve{false};
    std::atomic<bool> stale{false};
    // A plain set without a lock, so fill it while no other thread is using the coding.
    std::set<std::string> refused;
    // Atomic because scopes may be released from several threads at once, and each release that
    // ends access lands in stops.
    std::atomic<int> creates{0}, starts{0}, stops{0};

    std::vector<std::uint8_t> bookmarkData(const std::string& url) override {
        ++creates;
        if (failCreate) throw std::runtime_error("disk on fire");
        std::vector<std::uint8_t> bytes(url.begin(), url.end());
        // The extra byte keeps the bytes distinct from the path and makes the size predictable:
        // /data/models has 12 characters and gives 13 bytes.
        bytes.push_back('#');
        return bytes;
    }
    ResolvedBookmark resolve(const std::vector<std::uint8_t>& bookmark) override {
        if (failResolve) throw std::runtime_error("bad data");
        // Undoes the added byte by dropping the last one, so the input must not be empty. The
        // stale flag comes from the switch and not from the bytes.
        return ResolvedBookmark{std::string(bookmark.begin(), bookmark.end() - 1), stale};
    }
    bool startAccessing(const std::string& url) override {
        ++starts;
        // A refusal is an answer and not an exception; the manager decides whether it becomes an
        // error.
        return !refused.contains(url);
    }
    void stopAccessing(const std::string&) override { ++stops; }
};

SystemTime managerAt(std::int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// Holds the collaborators as shared pointers so that a test can inspect the store, the ledger and
// the coding behind a manager's back.
struct Manager : ::testing::Test {
    std::shared_ptr<ScriptedCoding> coding = std::make_shared<ScriptedCoding>();
    std::shared_ptr<InMemoryBookmarkPersistence> persistence = std::make_shared<InMemoryBookmarkPersistence>();
    std::shared_ptr<InMemoryBookmarkLedger> ledger = std::make_shared<InMemoryBookmarkLedger>();
    // Moves only when a test changes it, so recorded times can be compared exactly.
    std::int64_t clock = 1'700'000'000;

    // The store and the manager receive the same coding, so one switch affects both. The clock
    // callback refers to the fixture, so a manager must not outlive it. Without an argument the
    // manager has no container of its own.
    StorageManager make(std::optional<std::string> container = std::nullopt) {
        StorageEnvironment environment;
        environment.clock = [this] { return managerAt(clock); };
        return StorageManager(std::make_shared<SecurityScopedLocationStore>(coding, persistence), ledger, coding,
                              std::move(container), environment);
    }
};

// Returns the thrown error for comparison and lets other exception types through. If nothing was
// thrown, the failure is recorded first, and the value returned only satisfies the signature.
StorageError caught(const std::function<void()>& work) {
    try {
        work();
    } catch (const StorageError& error) {
        return error;
    }
    ADD_FAILURE() << "no StorageError";
    return StorageError(StorageError::VolumeUnavailable{""});
}

TEST(StorageErrors, TextsNameTheirPayloads) {
    using E = StorageError;
    const std::vector<std::pair<E, std::string>> cases{
        {E(E::NoBookmark{{"download-destination"}}), "nothing is remembered under 'download-destination'"},
        {E(E::BookmarkUnresolvable{{"k"}, "gone"}), "'k' could not be resolved: gone"},
        {E(E::AccessRefused{"/a"}), "the sandbox refused access to '/a'"},
        {E(E::BookmarkCreationFailed{"/a", "why"}), "could not bookmark '/a': why"},
        {E(E::BookmarkDataUnresolvable{"why"}), "the saved destination bookmark could not be resolved: why"},
        {E(E::BookmarkRefreshFailed{"/a", "why"}),
         "the stale destination bookmark for '/a' could not be refreshed: why"},
        {E(E::VolumeUnavailable{"/media/me/X"}), "'/media/me/X' is not mounted"},
        {E(E::ScopeAlreadyReleased{"/a"}), "the scope over '/a' was already released"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    // Equality looks at the payload as well as the kind, which the comparisons in the later tests
    // depend on.
    EXPECT_NE(E(E::AccessRefused{"/a"}), E(E::AccessRefused{"/b"}));
}

TEST_F(Manager, ScopesReleaseOnceFromAnyThreadAndWhenDropped) {
    auto manager = make();
    auto scope = manager.openScopeForURL("/data/models");
    EXPECT_TRUE(scope->isScoped());
    EXPECT_FALSE(scope->isStaleBookmark());
    std::vector<std::thread> releasers;
    // Eight threads race to release one scope, and only one of them may reach stopAccessing.
    for (int i = 0; i < 8; ++i) releasers.emplace_back([&] { scope->release(); });
    for (auto& releaser : releasers) releaser.join();
    EXPECT_TRUE(scope->isReleased());
    EXPECT_EQ(coding->stops, 1);
    // Destroying a scope that was already released must not stop access a second time.
    scope.reset();
    EXPECT_EQ(coding->stops, 1);

    // The returned pointer is discarded, so the scope dies at the end of the statement and its
    // destructor has to end the access.
    manager.openScopeForURL("/data/other");  // dropped at once
    EXPECT_EQ(coding->stops, 2);

    coding->refused.insert("/refused");
    // Opening a plain path tolerates a refusal and yields an unscoped scope, while resolving a
    // bookmark outside the own container throws. With no access started, the release below must
    // not stop any.
    auto unscoped = manager.openScopeForURL("/refused");
    EXPECT_FALSE(unscoped->isScoped());
    unscoped->release();
    EXPECT_EQ(coding->stops, 2);
    // The path remains usable after release, and the callback's result is passed back.
    EXPECT_EQ(unscoped->withURL([](const std::string& url) { return url + "!"; }), "/refused!");
}

TEST_F(Manager, RememberRecordsAFreshHistoryAndResolveCountsOpenings) {
    auto manager = make();
    const StorageKey key{"artifact-location.1"};
    const auto remembered = manager.rememberLocation("/data/models", key);
    // The size of 13 is the path's 12 characters plus the coding's extra byte. The optional fields
    // are empty and both counters are zero until the first opening.
    EXPECT_EQ(remembered,
              (StorageBookmark{key, managerAt(clock), "/data/models", 13, std::nullopt, std::nullopt, 0, 0}));
    EXPECT_EQ(manager.bookmark(key), remembered);
    EXPECT_EQ(manager.rememberedKeys(), std::vector<StorageKey>{key});

    // Moves time on so that the time of the opening can be told from the time of remembering.
    clock += 60;
    auto scope = manager.resolveBookmark(key);
    EXPECT_TRUE(scope->isScoped());
    EXPECT_EQ(scope->url(), "/data/models");
    // A copy of the record, so the checks below look at one moment.
    auto after = *manager.bookmark(key);
    EXPECT_EQ(after.resolveCount, 1);
    EXPECT_EQ(after.staleRewriteCount, 0);
    EXPECT_EQ(after.lastResolvedPath, "/data/models");
    EXPECT_EQ(after.lastResolvedAt, managerAt(clock));

    // A stale bookmark that the store renews counts as a plain opening; one it cannot renew counts
    // as stale.
    coding->stale = true;
    // Second opening: the store can make new bytes, so the caller sees an ordinary scope and the
    // stale counter stays at 0.
    EXPECT_FALSE(manager.resolveBookmark(key)->isStaleBookmark());
    EXPECT_EQ(manager.bookmark(key)->staleRewriteCount, 0);
    coding->failCreate = true;
    // Third opening: making new bytes fails, yet the folder still opens from the old ones and the
    // scope says so. The counters therefore read 3 openings and 1 stale.
    EXPECT_TRUE(manager.resolveBookmark(key)->isStaleBookmark());
    EXPECT_EQ(manager.bookmark(key)->resolveCount, 3);
    EXPECT_EQ(manager.bookmark(key)->staleRewriteCount, 1);

    coding->failCreate = false;
    coding->stale = false;
    manager.rememberLocation("/data/models", key);  // remembered again: a fresh record
    EXPECT_EQ(manager.bookmark(key)->resolveCount, 0);

    // Forgetting has to clear both places, the ledger record and the stored bytes; otherwise a
    // forgotten key could still be opened.
    manager.forgetLocation(key);
    EXPECT_FALSE(manager.bookmark(key));
    EXPECT_TRUE(manager.rememberedKeys().empty());
    EXPECT_FALSE(persistence->load(key.rawValue));
    // Forgetting a key that was never remembered is allowed and does not throw.
    manager.forgetLocation(StorageKey{"never"});
}

TEST_F(Manager, ResolvingWithoutALedgerRecordWritesNone) {
    auto manager = make();
    // Saves the bytes straight into the store, past the manager, so the key has a bookmark but no
    // ledger record. Resolving must open it without inventing a history.
    persistence->save(coding->bookmarkData("/data/x"), "plain");
    EXPECT_EQ(manager.resolveBookmark(StorageKey{"plain"})->url(), "/data/x");
    EXPECT_FALSE(manager.bookmark(StorageKey{"plain"}));
}

TEST_F(Manager, FailuresOfRememberAndResolve) {
    auto manager = make();
    EXPECT_EQ(caught([&] { manager.resolveBookmark(StorageKey{"download-destination"}); }),
              StorageError(StorageError::NoBookmark{{"download-destination"}}));
    coding->failCreate = true;
    EXPECT_EQ(caught([&] { manager.rememberLocation("/a", StorageKey{"k"}); }),
              StorageError(StorageError::BookmarkCreationFailed{"/a", "disk on fire"}));
    // The bytes are made before anything is recorded, so a failed attempt leaves no record behind.
    EXPECT_FALSE(manager.bookmark(StorageKey{"k"}));
    EXPECT_EQ(caught([&] { manager.makeBookmarkData("/a"); }),
              StorageError(StorageError::BookmarkCreationFailed{"/a", "disk on fire"}));
    coding->failCreate = false;
    manager.rememberLocation("/a", StorageKey{"k"});
    coding->failResolve = true;
    // The error names the key and not the path, because the path is only known once the bytes
    // resolve.
    EXPECT_EQ(caught([&] { manager.resolveBookmark(StorageKey{"k"}); }),
              StorageError(StorageError::BookmarkUnresolvable{{"k"}, "bad data"}));
}

TEST_F(Manager, RefusedAccessOutsideTheOwnContainerWritesNothingAndStopsNothing) {
    auto manager = make();
    // Remembered while access is still granted; the refusal is switched on afterwards, so it is
    // met only on opening.
    manager.rememberLocation("/refused", StorageKey{"k"});
    coding->refused.insert("/refused");
    EXPECT_EQ(caught([&] { manager.resolveBookmark(StorageKey{"k"}); }),
              StorageError(StorageError::AccessRefused{"/refused"}));
    // The opening counts only after access was granted, so a refused one leaves the counter at 0.
    EXPECT_EQ(manager.bookmark(StorageKey{"k"})->resolveCount, 0);
    EXPECT_EQ(caught([&] { manager.openScopeForBookmarkData(coding->bookmarkData("/refused")); }),
              StorageError(StorageError::AccessRefused{"/refused"}));
    // Neither attempt was granted access, so there is nothing to stop. An extra stop would upset
    // the balance of starts and stops.
    EXPECT_EQ(coding->stops, 0);
}

TEST_F(Manager, TheOwnContainerIsMatchedComponentByComponent) {
    TemporaryFolder folder;
    std::filesystem::create_directories(folder.file("a/b/inner"));
    // Shares the text prefix a/b with the container without lying inside it, so a plain string
    // comparison would wrongly accept it.
    std::filesystem::create_directories(folder.file("a/bc"));
    std::filesystem::create_symlink(folder.file("a/b"), folder.file("link"));
    auto manager = make(folder.file("a/b"));
    EXPECT_TRUE(manager.isInsideOwnContainer(folder.file("a/b")));
    EXPECT_TRUE(manager.isInsideOwnContainer(folder.file("a/b/inner")));
    // Links and parent steps are resolved before comparing: link/inner and a/bc/../b/inner both
    // lead to a/b/inner.
    EXPECT_TRUE(manager.isInsideOwnContainer(folder.file("link/inner")));
    EXPECT_TRUE(manager.isInsideOwnContainer(folder.file("a/bc/../b/inner")));
    EXPECT_FALSE(manager.isInsideOwnContainer(folder.file("a/bc")));
    EXPECT_FALSE(manager.isInsideOwnContainer(folder.file("a")));
    // Without a container no path counts as inside.
    EXPECT_FALSE(make().isInsideOwnContainer(folder.file("a/b")));

    const std::string inside = folder.file("a/b/inner");
    // Access is refused for both folders, so the only difference between the two openings below is
    // where the folder lies. Remembering still works, since it needs no access.
    coding->refused = {inside, folder.file("a/bc")};
    manager.rememberLocation(inside, StorageKey{"in"});
    auto scope = manager.resolveBookmark(StorageKey{"in"});
    // Inside the own container a refusal is tolerated: the scope opens without a grant and stays
    // usable.
    EXPECT_FALSE(scope->isScoped());
    EXPECT_FALSE(scope->isReleased());
    manager.rememberLocation(folder.file("a/bc"), StorageKey{"out"});
    EXPECT_EQ(caught([&] { manager.resolveBookmark(StorageKey{"out"}); }),
              StorageError(StorageError::AccessRefused{folder.file("a/bc")}));
}

TEST_F(Manager, OpeningFromBookmarkBytes) {
    auto manager = make();
    const auto bytes = coding->bookmarkData("/dest");
    auto fresh = manager.openScopeForBookmarkData(bytes);
    EXPECT_FALSE(fresh.wasStale);
    // Bytes that are not stale come back unchanged, so a caller can store the returned bytes in
    // either case.
    EXPECT_EQ(fresh.bookmarkData, bytes);
    EXPECT_EQ(fresh.scope->url(), "/dest");

    coding->stale = true;
    auto renewed = manager.openScopeForBookmarkData(bytes);
    EXPECT_TRUE(renewed.wasStale);
    // Unlike resolving by key, this way reports staleness even when new bytes were made, because
    // the caller holds the bytes and has to replace them.
    EXPECT_TRUE(renewed.scope->isStaleBookmark());
    EXPECT_FALSE(renewed.scope->isReleased());

    // The two scopes above are still alive, so an increase from here on comes from the failed call
    // alone.
    const int stopsBefore = coding->stops;
    coding->failCreate = true;
    EXPECT_EQ(caught([&] { manager.openScopeForBookmarkData(bytes); }),
              StorageError(StorageError::BookmarkRefreshFailed{"/dest", "disk on fire"}));
    // Access had already started when the refresh failed, so the manager must end it before
    // throwing; the caller gets no scope to release.
    EXPECT_EQ(coding->stops, stopsBefore + 1);

    coding->failResolve = true;
    // Creation is still set to fail as well, but resolving comes first and its error is the one
    // reported.
    EXPECT_EQ(caught([&] { manager.openScopeForBookmarkData(bytes); }),
              StorageError(StorageError::BookmarkDataUnresolvable{"bad data"}));
    // Opening from raw bytes has no key, so no opening in this test may leave a ledger record.
    EXPECT_TRUE(ledger->allKeys().empty());
}

TEST(StorageManaging, RawBookmarkResolutionIsRefusedByDefault) {
    // Implements what the interface demands with empty answers and leaves raw bookmark opening to
    // the base class, whose default is under test.
    struct Keeper : StorageManaging {
        std::vector<VolumeDescriptor> mountedVolumes() const override { return {}; }
        StorageInfo storageInfo(const std::string&) const override { return {}; }
        FreeSpace freeSpace(const std::string&) const override { return {}; }
        SpaceVerdict spaceVerdict(std::uint64_t, const std::string&, std::uint64_t) const override {
            return {SpaceVerdict::Fits{0}};
        }
        std::shared_ptr<StorageScope> openScopeForURL(const std::string&) override { return nullptr; }
        StorageBookmark rememberLocation(const std::string&, const StorageKey&) override { return {}; }
        std::shared_ptr<StorageScope> resolveBookmark(const StorageKey&) override { return nullptr; }
        std::optional<StorageBookmark> bookmark(const StorageKey&) const override { return std::nullopt; }
        void forgetLocation(const StorageKey&) override {}
        std::vector<StorageKey> rememberedKeys() const override { return {}; }
        std::vector<std::uint8_t> makeBookmarkData(const std::string&) override { return {}; }
    } keeper;
    EXPECT_EQ(caught([&] {
                  keeper.openScopeForBookmarkData({1, 2});
              }),
              StorageError(StorageError::BookmarkDataUnresolvable{
                  "this storage provider does not support raw bookmark resolution"}));
}

TEST(SandboxContainer, OnlyWhenTheVariableIsSet) {
    // The environment lookup is passed in, so the test does not depend on the process's real
    // variables. A null answer means that the variable is not set and there is no container.
    EXPECT_FALSE(StorageManager::sandboxContainerURL([](const char*) -> const char* { return nullptr; }));
    const auto container = StorageManager::sandboxContainerURL([](const char*) -> const char* { return ""; });
    ASSERT_TRUE(container);
    EXPECT_TRUE(container->ends_with('/'));
}

// The system coding over an injected identity probe: the stale-bookmark rules.
class ScriptedIdentities : public VolumeIdentityProbe {
public:
    std::map<std::string, FileIdentity> identities;
    std::optional<FileIdentity> identify(const std::string& path) const override {
        const auto found = identities.find(path);
        if (found == identities.end()) {
            // Mimics a failed system lookup, which reports its reason through errno next to the
            // empty result.
            errno = ENOENT;
            return std::nullopt;
        }
        return found->second;
    }
};

// Builds a directory identity from the three values the rules compare. The volume number becomes
// the first byte of an otherwise zero UUID, so equal numbers mean the same volume.
FileIdentity folderIdentity(std::uint64_t device, std::uint64_t inode, std::uint8_t volume) {
    FileIdentity identity;
    identity.device = device;
    identity.inode = inode;
    identity.isDirectory = true;
    identity.supportsPersistentIDs = true;
    identity.volumeUUID = VolumeUUID{};
    (*identity.volumeUUID)[0] = volume;
    return identity;
}

struct StaleRule {
    std::string name;
    std::optional<FileIdentity> later;  // what sits at the path when it is opened again
    // False means that resolving must throw and leave the stored bytes as they were.
    bool opens;
    bool renewed;  // the bytes were rewritten for a remount
};
// Lets the test framework print the rule's name in messages instead of a dump of its bytes.
std::ostream& operator<<(std::ostream& out, const StaleRule& rule) { return out << rule.name; }

class StaleBookmarkRules : public ::testing::TestWithParam<StaleRule> {};

TEST_P(StaleBookmarkRules, RemountsRenewAndOtherFoldersFail) {
    TemporaryFolder folder;  // a real, readable folder, so access is granted
    // Changes made to the map later on must reach the coding, so the probe is declared first and
    // outlives it.
    auto probe = std::make_shared<ScriptedIdentities>();
    // Has to be set before remembering, since this is the identity that the later one is compared
    // with.
    probe->identities[folder.path()] = folderIdentity(2049, 77, 1);
    auto coding = std::make_shared<SystemSecurityScopedURLCoding>(*probe);
    auto persistence = std::make_shared<InMemoryBookmarkPersistence>();
    auto ledger = std::make_shared<InMemoryBookmarkLedger>();
    StorageManager manager(std::make_shared<SecurityScopedLocationStore>(coding, persistence), ledger, coding,
                           std::nullopt);
    const StorageKey key{"artifact-location.A"};
    manager.rememberLocation(folder.path(), key);
    // A copy of the bytes as first stored, to tell a rewrite from an untouched bookmark.
    const auto original = *persistence->load(key.rawValue);

    if (GetParam().later)
        probe->identities[folder.path()] = *GetParam().later;
    else
        probe->identities.erase(folder.path());
    if (GetParam().opens) {
        auto scope = manager.resolveBookmark(key);
        EXPECT_EQ(scope->url(), folder.path());
        EXPECT_TRUE(scope->isScoped());
        EXPECT_FALSE(scope->isStaleBookmark());
        // A remount is renewed quietly: the stored bytes differ, yet the scope above is not marked
        // stale. An unchanged folder must keep its exact bytes.
        EXPECT_EQ(*persistence->load(key.rawValue) != original, GetParam().renewed);
        EXPECT_EQ(manager.bookmark(key)->resolveCount, 1);
        // Counted while the scope is alive; it is destroyed at the end of this block, which brings
        // the count back to 0 for the last check.
        EXPECT_EQ(coding->openGrants(folder.path()), 1);
    } else {
        const auto error = caught([&] { manager.resolveBookmark(key); });
        // Only the kind of error is compared, because its text depends on which identity check
        // failed.
        EXPECT_TRUE(std::holds_alternative<StorageError::BookmarkUnresolvable>(error.errorCase())) << error.what();
        EXPECT_EQ(*persistence->load(key.rawValue), original);  // never re-pointed
        EXPECT_EQ(manager.bookmark(key)->resolveCount, 0);
    }
    EXPECT_EQ(coding->openGrants(folder.path()), 0);
}

// Volume and inode decide whether it is the same folder, and the device number may change with a
// remount. Device 2050 with inode 77 on volume 1 is renewed, while inode 78 or volume 2 behind the
// old device number 2049 is a different folder and fails.
INSTANTIATE_TEST_SUITE_P(
    Bookmarks, StaleBookmarkRules,
    ::testing::Values(StaleRule{"Unchanged", folderIdentity(2049, 77, 1), true, false},
                      StaleRule{"RemountedWithANewDevice", folderIdentity(2050, 77, 1), true, true},
                      StaleRule{"AnotherFolderAtThePath", folderIdentity(2049, 78, 1), false, false},
                      StaleRule{"AnotherVolumeAtThePath", folderIdentity(2049, 77, 2), false, false},
                      StaleRule{"NothingAtThePath", std::nullopt, false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
