/*
 * Checks two places a catalog snapshot can come from without asking the hub: a JSON file in the
 * user's caches folder and the copy built into the program. The cache tests work in a
 * TemporaryFolder and look at the files on disk as well as at what load and store return or throw.
 * The bundled tests load either the real embedded resource or a lookup function written for the
 * test. The default path test changes environment variables, which belong to the whole process, so
 * it sets them through a scope guard that puts the old values back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/snapshot/BundledCatalog.hpp"
#include "catalog/snapshot/CatalogCache.hpp"
#include "catalog/tests/CatalogTestValues.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using testing_values::hubDescriptor;
using testing_values::snapshotOf;

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so a load right after this call sees the whole text. The parent folder must already exist.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so compare with a non-empty text when the
// file's existence matters.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Neither the file nor its parent folder exists here. That is the normal first run, so load
// returns an empty optional instead of throwing.
TEST(FileCatalogCaches, MissingFileIsNoCache) {
    TemporaryFolder folder;
    EXPECT_FALSE(FileCatalogCache(folder.file("corvane/model-catalog.json")).load());
}

TEST(FileCatalogCaches, StoreCreatesTheFolderAndLoadReadsTheStoredCopy) {
    TemporaryFolder folder;
    FileCatalogCache cache(folder.file("corvane/model-catalog.json"));
    const auto snapshot = snapshotOf({hubDescriptor()}, ModelCatalogSnapshot::Origin::live);
    cache.store(snapshot);
    const auto loaded = cache.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, snapshot);
    // The file cache hands back the origin it was given. Marking a snapshot as cached is the
    // catalog service's work, not the file's.
    EXPECT_EQ(loaded->origin, ModelCatalogSnapshot::Origin::live);
    // Pins the bytes on disk to catalogSnapshotFileText, so store may not add or reformat anything
    // on its own.
    EXPECT_EQ(readText(cache.url()), catalogSnapshotFileText(snapshot));
}

TEST(FileCatalogCaches, UndecodableFileIsMovedAsideAndReportedAsTheDecodingError) {
    TemporaryFolder folder;
    FileCatalogCache cache(folder.file("model-catalog.json"));
    // The text is well-formed JSON but holds just three keys, so the failure comes from reading
    // the snapshot and not from the JSON syntax.
    writeText(cache.url(), R"({"schemaVersion":1,"origin":"live","models":[]})");
    EXPECT_THROW(cache.load(), StrictReadError);
    // The bad file is renamed, not deleted: its bytes can still be read at undecodablePath.
    // Because the original path is now free, the next load reports no cache instead of throwing
    // the same error again.
    EXPECT_FALSE(std::filesystem::exists(cache.url()));
    EXPECT_EQ(readText(cache.undecodablePath()), R"({"schemaVersion":1,"origin":"live","models":[]})");
    EXPECT_FALSE(cache.load());
}

// A file of zero bytes is not the same as a missing one: it counts as undecodable and throws,
// where a missing file gives an empty optional.
TEST(FileCatalogCaches, EmptyFileThrows) {
    TemporaryFolder folder;
    FileCatalogCache cache(folder.file("model-catalog.json"));
    writeText(cache.url(), "");
    EXPECT_THROW(cache.load(), StrictReadError);
}

TEST(FileCatalogCaches, FailedStoreLeavesThePreviousFile) {
    TemporaryFolder folder;
    // A regular file takes the name of the parent folder, so the folder cannot be created and
    // store has to fail. The failure must surface as FileError and must not remove or overwrite
    // what stands in the way.
    writeText(folder.file("blocker"), "a file where the folder should be");
    FileCatalogCache cache(folder.file("blocker/model-catalog.json"));
    EXPECT_THROW(cache.store(snapshotOf({})), FileError);
    EXPECT_EQ(readText(folder.file("blocker")), "a file where the folder should be");
}

// Sets or, with a null value, unsets one environment variable for the length of a scope, then
// restores what was there. A variable that was unset before is unset again, not left as an empty
// string.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the environment changes.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(FileCatalogCaches, DefaultURLFollowsTheUserCachesFolder) {
    {
        // The trailing slash must not lead to a doubled slash in the result. The inner block ends
        // this guard before the second case sets the same variable.
        ScopedEnvironment xdg("XDG_CACHE_HOME", "/srv/cache/");
        EXPECT_EQ(FileCatalogCache::defaultURL(), "/srv/cache/corvane/model-catalog.json");
    }
    // A relative XDG_CACHE_HOME is passed over, and the path is built from HOME plus .cache
    // instead. The guards are undone in reverse order when the test ends.
    ScopedEnvironment xdg("XDG_CACHE_HOME", "relative");
    ScopedEnvironment home("HOME", "/home/u");
    EXPECT_EQ(FileCatalogCache::defaultURL(), "/home/u/.cache/corvane/model-catalog.json");
}

TEST(BundledCatalog, EmbeddedResourceDecodesAsTheBundledCatalog) {
    const auto snapshot = loadBundledCatalogSnapshot(embeddedCatalogResources());
    EXPECT_EQ(snapshot.schemaVersion, 1);
    EXPECT_EQ(snapshot.origin, ModelCatalogSnapshot::Origin::bundled);
    EXPECT_EQ(snapshot.retained, RetainedPublications::all());
    std::vector<std::string> ids;
    for (const auto& d : snapshot.models) ids.push_back(d.id.rawValue);
    // The comparison covers the order as well as the ids, so reordering the models in the resource
    // fails here too.
    EXPECT_EQ(ids, (std::vector<std::string>{"kimi-k3", "deepseek-v4-flash", "deepseek-v41-flash", "minimax-h3"}));
    // Equal addresses show that repeated calls return one shared object, so callers may hold a
    // reference to it.
    EXPECT_EQ(&bundledCatalogSnapshot(), &bundledCatalogSnapshot());
    EXPECT_EQ(bundledCatalogSnapshot(), snapshot);
}

TEST(BundledCatalog, PinnedEntriesCarryTheirPublishedFigures) {
    const auto& snapshot = bundledCatalogSnapshot();
    const auto k3 = snapshot.descriptor(ModelID::kimiK3);
    ASSERT_TRUE(k3);
    EXPECT_EQ(k3->source.repoRef(),
              (HuggingFaceRepoRef{"selvarek/Kimi-K3-corvane", "4715a509773c958e26a31f5e07dd2897f20e0400"}));
    EXPECT_EQ(k3->payloadBytes, 1'559'976'181'760ULL);
    EXPECT_EQ(k3->minimumBudgetBytes, 8'000'000'000ULL);
    const auto h3 = snapshot.descriptor(ModelID::minimaxH3);
    ASSERT_TRUE(h3);
    // This entry has neither a runner nor a minimum budget. The absent minimum is an empty
    // optional, which is different from a minimum of 0.
    EXPECT_EQ(h3->runner, RunnerAvailability::none);
    EXPECT_FALSE(h3->minimumBudgetBytes);
}

// The 1017 publication's revision and sizes are not part of this build: its entry names the
// repository, carries no pin and no figures, and takes both from the live listing or the cache.
TEST(BundledCatalog, V41EntryNamesThe1017RepositoryWithoutAPinOrFigures) {
    const auto v41 = bundledCatalogSnapshot().descriptor(ModelID::deepseekV41Flash);
    ASSERT_TRUE(v41);
    const auto ref = v41->source.repoRef();
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->repoID, "selvarek/DeepSeek-V4.1-Flash-1017-corvane");
    // The reference still has a revision text, but not one of forty hex digits, and that is what
    // marks the entry as unpinned.
    EXPECT_FALSE(isFortyHexCommit(ref->revision));
    EXPECT_EQ(v41->totalBytes(), 0u);
    EXPECT_EQ(v41->totalFileCount(), 0);
}

TEST(BundledCatalog, MissingResourceStopsWithTheResourceMessage) {
    const ResourceLookup none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    try {
        loadBundledCatalogSnapshot(none);
        // FAIL records the failure and returns from the test. An exception of another type is not
        // caught below and fails the test as well.
        FAIL() << "a missing resource must stop";
    } catch (const BundledCatalogFailure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "CorvaneKit's bundled model-catalog.json is missing from the resource bundle; the target's "
                  "`resources:` declaration and the file must agree.");
    }
}

TEST(BundledCatalog, UndecodableResourceStopsWithTheReadMessage) {
    // The resource is found and is valid JSON, but has no schemaVersion, so loading gets past the
    // lookup and stops while reading.
    const ResourceLookup broken = [](std::string_view) -> std::optional<std::string> { return "{\"models\":[]}"; };
    try {
        loadBundledCatalogSnapshot(broken);
        FAIL() << "an undecodable resource must stop";
    } catch (const BundledCatalogFailure& failure) {
        const std::string text = failure.what();
        // rfind with position 0 can match only at the start, so this is a starts-with check. The
        // rest of the message comes from the reader, and the test asks only that it names the
        // missing key.
        EXPECT_EQ(text.rfind("CorvaneKit's bundled model-catalog.json could not be read: ", 0), 0u) << text;
        EXPECT_NE(text.find("schemaVersion"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace corvane
