/*
 * Runs the artifact locator over real folder trees and checks what it finds, measures, refuses and
 * passes over. The fixture builds one tree per test, with complete, foreign, oversized and linked
 * entries, and its scan helper pairs a one-model catalog with a ledger the test can script. Tests
 * may add entries after setup but must do so before scanning, since a scan result is a snapshot.
 * The later tests work without the fixture and cover missing roots, a root that is itself an
 * artifact, and registered locations, whose access scopes are counted through shared fakes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <ostream>

#include "hub/plans/RepoFile.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/volumes/PrivateMountNamespace.hpp"
#include "storage-locations/locator/ArtifactLocator.hpp"

namespace corvane {
namespace {

const std::string kRepository = "selvarek/Loc-corvane";
const SystemTime kChecked{std::chrono::seconds{1'740'816'930}};

// Answers each lookup with the record the test stored for its root, as it is.
class ScriptedLedger final : public ArtifactVerificationLedger {
public:
    // Keyed by the exact root path string, so a test must store a record under the same spelling
    // that the locator will look up.
    std::map<std::string, ArtifactVerificationRecord> records;
    void record(const ArtifactVerificationRecord& record) override { records[record.rootPath] = record; }
    // Compares the root path alone and ignores whatever else the lookup carries, so a stored
    // record is returned without any freshness test.
    std::optional<ArtifactVerificationRecord> verification(const ArtifactVerificationLookup& lookup) override {
        const auto found = records.find(lookup.rootPath);
        if (found == records.end()) return std::nullopt;
        return found->second;
    }
    // Empty even for roots that are in the map; a stored record comes out through the other two
    // lookups only.
    std::optional<ArtifactVerificationRecord> storedRecord(const std::string&) const override { return std::nullopt; }
    std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string& rootPath) const override {
        const auto found = records.find(rootPath);
        if (found == records.end()) return std::nullopt;
        return found->second;
    }
    void removeRecord(const std::string& rootPath) override { records.erase(rootPath); }
};

// Builds a container manifest with one 100-byte payload file and two metadata files of 40 and 50
// bytes. The revision and digests are repeated letters of length 40 and 64; none of the listed
// files is created next to the manifest, so a test that finds the folder relies on the manifest
// alone.
std::string qwenManifest() {
    const std::string revision(40, 'a');
    const std::string digest(64, 'c');
    return R"({"format":"qwen4_moe_container","source":{"repo":"Qwen/Qwen4-35B-A3B","revision":")" + revision +
           R"("},"files":{"experts/0.bin":{"bytes":100}},"metadata_files":{"config.json":{"bytes":40,"sha256":")" +
           digest + R"("},"tiktoken.model":{"bytes":50,"sha256":")" + digest + R"("}},"version":1})";
}

// A location holding complete, partial, foreign and hostile entries.
class LocatorTree : public ::testing::Test {
protected:
    TemporaryFolder location{"corvane-locator-"};
    // Initialised from the folder above it, so it must stay declared after it: members are
    // initialised in declaration order.
    std::string root = location.path();
    std::shared_ptr<ScriptedLedger> ledger = std::make_shared<ScriptedLedger>();

    std::string at(const std::string& relative) const { return root + "/" + relative; }
    // Creates each level in turn, since mkdir makes one level only: "e1/e2/e3" gives e1, then
    // e1/e2, then e1/e2/e3. The result is ignored because a level that already exists is normal
    // when several files share a parent.
    void folder(const std::string& relative) const {
        std::string path;
        for (const auto piece : nonEmptyPathPieces(relative)) {
            path += (path.empty() ? "" : "/") + std::string(piece);
            ::mkdir(at(path).c_str(), 0755);
        }
    }
    // Writes a file below the root, making its parent folders first; a name without a slash goes
    // straight into the root.
    void file(const std::string& relative, const std::string& bytes) const {
        const auto slash = relative.rfind('/');
        if (slash != std::string::npos) folder(relative.substr(0, slash));
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file has its full length before a later truncate or scan looks at it.
        std::ofstream(at(relative), std::ios::binary | std::ios::trunc) << bytes;
    }
    // Makes a file of any length without writing its content: it is created empty and then
    // extended by truncate. This lets the tree hold entries larger than the document cap at little
    // cost.
    void sparse(const std::string& relative, std::uint64_t size) const {
        file(relative, "");
        // A fatal assertion returns from this helper only. During setup it still keeps the test
        // body from running, because the framework checks for fatal failures before starting the
        // body.
        ASSERT_EQ(::truncate(at(relative).c_str(), static_cast<off_t>(size)), 0);
    }

    void SetUp() override {
        const std::string index = R"({"source_repo":")" + kRepository + R"("})";
        // A complete copy: hidden files count except .DS_Store; .cache and a nested artifact's
        // index are inside its totals only as the rules say.
        file("complete/index.json", index);
        // The counted files of this copy are this one, the 7-byte hidden one and the two indexes;
        // the 9 bytes of .DS_Store and the 50 bytes under .cache must stay out of the totals.
        file("complete/layers/0.bin", std::string(100, 'w'));
        file("complete/.hidden", std::string(7, 'h'));
        file("complete/.DS_Store", std::string(9, 'd'));
        file("complete/.cache/junk", std::string(50, 'j'));
        // Lies at depth 2, within reach of the default walk, so its absence from the results shows
        // that the walk stops at an artifact and not that it ran out of depth.
        file("complete/inner/index.json", index);
        // A partial copy of a model the catalog does not list.
        file("models/foreign/index.json", R"({"source_repo":"someone/Foreign-Model"})");
        // Found at depth 2, not at depth 3; hidden and cache folders never entered.
        file("d1/d2/index.json", R"({})");
        // The third level is beyond the default walk; the test that passes a depth of 3 finds it.
        file("e1/e2/e3/index.json", index);
        file(".hidden/index.json", index);
        file(".cache/index.json", index);
        // A Qwen4 container recognised by its manifest; manifests of 0 bytes or over 64 MiB are not read.
        file("qwen/manifest.json", qwenManifest());
        // Together with the next entry this gives the two sizes that disqualify a manifest. Unlike
        // an index of the wrong size, such a manifest leaves no trace: its folder is neither
        // collected nor listed as unreadable.
        file("emptymanifest/manifest.json", "");
        sparse("hugemanifest/manifest.json", ArtifactLocator::maximumDocumentBytes + 1);
        // Hostile index entries: a link to a huge file, a pipe, a huge sparse file, a folder.
        sparse("huge.bin", 1ull << 34);
        // The folder has to exist before the link is made, since symlink does not create parents.
        // The same holds for the pipe below.
        folder("linked");
        ::symlink(at("huge.bin").c_str(), at("linked/index.json").c_str());
        folder("fifo");
        ::mkfifo(at("fifo/index.json").c_str(), 0600);
        // One byte over the cap. An index this large still makes its folder an artifact, but an
        // unreadable one.
        sparse("hugeindex/index.json", ArtifactLocator::maximumDocumentBytes + 1);
        // The last piece is a folder as well, so the name index.json exists here without being a
        // file.
        folder("dirindex/index.json");
        // A link to an artifact folder is not a folder of the walk.
        ::symlink(at("complete").c_str(), at("linkdir").c_str());
        // A pipe among the files of a folder that is walked.
        ::mkfifo(at("d1/pipe").c_str(), 0600);

        // Only these two roots have records. Every other artifact in the tree is expected to fall
        // back to unverified with no date.
        ledger->records[at("complete")] = ArtifactVerificationRecord::make(
            at("complete"), ArtifactVerification::spotChecked, kChecked, "Spot check passed.", std::nullopt);
        ledger->records[at("models/foreign")] = ArtifactVerificationRecord::make(
            at("models/foreign"), ArtifactVerification::unverified, kChecked, "Not verified.", std::nullopt);
    }

    // One model whose source is the repository named in the complete copy's index. The index names
    // no revision, so the match cannot depend on the one given here. The byte and file counts add
    // up to the expectations the tests look for: 100 + 20 = 120 bytes and 1 + 1 = 2 files.
    ModelCatalogSnapshot catalog() const {
        ModelDescriptor d;
        d.id = ModelID{"loc-model"};
        d.displayName = "Located Model";
        d.source = ModelSource::huggingFaceRepo({kRepository, std::string(40, '1')});
        d.payloadBytes = 100;
        d.metadataBytes = 20;
        d.payloadFileCount = 1;
        d.metadataFileCount = 1;
        ModelCatalogSnapshot snapshot;
        snapshot.models.push_back(d);
        return snapshot;
    }

    // Builds a new locator for each call, so two scans in one test share nothing but the ledger
    // and the folder tree.
    LocationScan scan() const { return ArtifactLocator(catalog(), ledger).scanLocation(root, StorageKey{"k"}); }

    // Returns a pointer into the scan it was given, or null when no artifact has exactly this
    // path. The scan must outlive the pointer; with a temporary scan, the result may be used only
    // within the same full expression.
    static const DiscoveredArtifact* find(const LocationScan& scan, const std::string& path) {
        for (const auto& artifact : scan.artifacts)
            if (artifact.rootPath == path) return &artifact;
        return nullptr;
    }
};

TEST_F(LocatorTree, FindsArtifactFoldersWithinTwoLevelsInPathOrder) {
    const LocationScan result = scan();
    EXPECT_TRUE(result.isMounted);
    EXPECT_EQ(result.rootPath, root);
    EXPECT_EQ(result.storageKey, StorageKey{"k"});
    std::vector<std::string> found;
    for (const auto& artifact : result.artifacts) found.push_back(artifact.rootPath);
    // Compares the full list, so it also proves what is left out: the nested and third-level
    // artifacts, the hidden and cache folders, both rejected manifests and the linked folder.
    // Order is by path text, which puts "d1/d2" before "dirindex" because '1' sorts before 'i'.
    EXPECT_EQ(found, (std::vector<std::string>{at("complete"), at("d1/d2"), at("dirindex"), at("fifo"), at("hugeindex"),
                                               at("linked"), at("models/foreign"), at("qwen")}));
}

// Each hostile index is collected, refused without being followed, waited on or read past the
// cap, and reported under its own path.
TEST_F(LocatorTree, HostileIndexEntriesAreUnreadableAndNothingElseIs) {
    const LocationScan result = scan();
    const std::map<std::string, std::string> expected{{at("dirindex/index.json"), "index.json could not be read"},
                                                      {at("fifo/index.json"), "index.json could not be read"},
                                                      {at("hugeindex/index.json"), "index.json could not be read"},
                                                      {at("linked/index.json"), "index.json could not be read"}};
    // The whole map is compared, so any further entry would fail here, such as one for the pipe in
    // d1 or for the rejected manifests.
    EXPECT_EQ(result.unreadable, expected);
    for (const std::string name : {"dirindex", "fifo", "hugeindex", "linked"}) {
        const DiscoveredArtifact* artifact = find(result, at(name));
        // Stops the test on a missing artifact, because the following lines, and the two lookups
        // after the loop, dereference the pointer.
        ASSERT_NE(artifact, nullptr) << name;
        EXPECT_EQ(artifact->index, ArtifactIndexIdentity::unreadable()) << name;
        EXPECT_FALSE(artifact->model) << name;
        // With no readable index there is no repository name to show, so the folder's own name is
        // used.
        EXPECT_EQ(artifact->displayName, name);
        EXPECT_EQ(artifact->verification, ArtifactVerification::unverified);
    }
    // The link's target is not counted: links are not regular files.
    EXPECT_EQ(find(result, at("linked"))->bytesOnDisk, 0u);
    // Size means file length, not allocated blocks: the sparse index counts in full although
    // nothing was written to it, and although it was refused as a document.
    EXPECT_EQ(find(result, at("hugeindex"))->bytesOnDisk, ArtifactLocator::maximumDocumentBytes + 1);
}

TEST_F(LocatorTree, ACompleteCopyIsIdentifiedMeasuredAndCarriesItsRecordedVerification) {
    const LocationScan result = scan();
    const DiscoveredArtifact* complete = find(result, at("complete"));
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->model, ModelID{"loc-model"});
    EXPECT_EQ(complete->displayName, "Located Model");
    // These two come from the catalog entry, while the sizes below come from the disk. They need
    // not agree: this copy holds 4 files where 2 are expected.
    EXPECT_EQ(complete->expectedFileCount, 2);
    EXPECT_EQ(complete->expectedBytes, 120u);
    const std::uint64_t indexBytes = std::string(R"({"source_repo":")" + kRepository + R"("})").size();
    // The index text is 38 bytes long, so the total is 100 + 7 + 2 × 38 = 183 bytes in 4 files.
    // The nested artifact's index counts towards the outer one even though it is not reported by
    // itself.
    EXPECT_EQ(complete->bytesOnDisk, 100u + 7u + 2 * indexBytes);
    EXPECT_EQ(complete->fileCount, 4);
    EXPECT_FALSE(complete->metadataOverflowed);
    EXPECT_EQ(complete->verification, ArtifactVerification::spotChecked);
    EXPECT_EQ(complete->verifiedAt, kChecked);
    EXPECT_EQ(complete->locationPath, root);
}

TEST_F(LocatorTree, AForeignCopyFallsBackToItsSourceRepositoryAndHasNoExpectations) {
    const LocationScan result = scan();
    const DiscoveredArtifact* foreign = find(result, at("models/foreign"));
    ASSERT_NE(foreign, nullptr);
    EXPECT_FALSE(foreign->model);
    EXPECT_EQ(foreign->displayName, "someone/Foreign-Model");
    // Absent rather than zero: without a catalog entry there is nothing to compare the copy with.
    EXPECT_FALSE(foreign->expectedFileCount);
    EXPECT_FALSE(foreign->expectedBytes);
    EXPECT_EQ(foreign->verification, ArtifactVerification::unverified);
    // The ledger does hold a record for this root, with a check time, yet an unverified artifact
    // is reported without a date.
    EXPECT_FALSE(foreign->verifiedAt);
    // Its index is an empty JSON object: readable, so not listed as a problem, but naming no
    // repository, which leaves the folder name.
    const DiscoveredArtifact* bare = find(result, at("d1/d2"));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->displayName, "d2");
}

TEST_F(LocatorTree, AContainerManifestIdentifiesItsFolder) {
    const LocationScan result = scan();
    const DiscoveredArtifact* qwen = find(result, at("qwen"));
    ASSERT_NE(qwen, nullptr);
    // Fatal, because calling front on an empty list would be undefined.
    ASSERT_EQ(qwen->index.repositories.size(), 1u);
    EXPECT_EQ(qwen->index.repositories.front().repoID, "Qwen/Qwen4-35B-A3B");
    // The catalog does not list this repository, so its identifier doubles as the display name.
    EXPECT_EQ(qwen->displayName, "Qwen/Qwen4-35B-A3B");
}

// Adds a folder whose two documents name different repositories, so the display name tells which
// one was used.
TEST_F(LocatorTree, AFolderWithBothDocumentsIsIdentifiedByItsIndex) {
    file("both/index.json", R"({"source_repo":"someone/Indexed"})");
    file("both/manifest.json", qwenManifest());
    const LocationScan result = scan();
    const DiscoveredArtifact* both = find(result, at("both"));
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->displayName, "someone/Indexed");
}

TEST_F(LocatorTree, AManifestOfExactlyTheCapQualifiesItsFolder) {
    std::string manifest = qwenManifest();
    // Pads with spaces, which JSON allows after the closing brace; the zero bytes of a sparse file
    // would not parse. With the manifest one byte larger in the fixture, this fixes the cap as
    // inclusive.
    manifest.resize(ArtifactLocator::maximumDocumentBytes, ' ');
    file("edge/manifest.json", manifest);
    EXPECT_NE(find(scan(), at("edge")), nullptr);
}

TEST_F(LocatorTree, ADeeperWalkFindsTheThirdLevel) {
    // The third constructor argument is the depth of the walk.
    const LocationScan deeper = ArtifactLocator(catalog(), ledger, 3).scanLocation(root, std::nullopt);
    EXPECT_NE(find(deeper, at("e1/e2/e3")), nullptr);
    EXPECT_EQ(find(deeper, at("complete/inner")), nullptr) << "an artifact inside another was reported";
}

// Folders linked from inside an artifact, to its own files or to a folder outside the location,
// add nothing to its totals.
TEST_F(LocatorTree, LinkedFoldersInsideAnArtifactAreNotCounted) {
    // Copies the artifact out of the temporary scan, which is gone after this statement; keeping
    // the pointer would leave it dangling.
    const auto before = *find(scan(), at("complete"));
    TemporaryFolder outside;
    std::ofstream(outside.file("big.bin"), std::ios::binary) << std::string(1000, 'o');
    // The relative target is resolved from the link's own folder, so it points at complete/layers.
    // Following it would count the 100 bytes there twice, and following the second link would add
    // 1000 bytes.
    ASSERT_EQ(::symlink("layers", at("complete/inside").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), at("complete/outside").c_str()), 0);
    const LocationScan result = scan();
    const DiscoveredArtifact* complete = find(result, at("complete"));
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->bytesOnDisk, before.bytesOnDisk);
    EXPECT_EQ(complete->fileCount, before.fileCount);
}

// A folder from outside bind-mounted inside an artifact is neither counted nor passed over in
// silence, and a bind-mounted artifact below the location is not collected.
TEST_F(LocatorTree, BindMountsInsideTheLocationAreListedNotEntered) {
    // Measured before anything is mounted, as the baseline for the comparison inside the
    // namespace.
    const auto before = *find(scan(), at("complete"));
    TemporaryFolder outside;
    std::ofstream(outside.file("index.json"), std::ios::binary) << "{}";
    std::ofstream(outside.file("big.bin"), std::ios::binary) << std::string(1000, 'o');
    // Both mount points must exist before the bind. They are made after the baseline scan, which
    // is harmless because empty folders add neither bytes nor files.
    folder("complete/mounted");
    folder("mountedartifact");
    // The callback reports through its return value instead of through assertions: 0 means all
    // checks passed, and each number from 10 to 16 names the step that failed, so the final
    // comparison shows where it stopped.
    const auto outcome = runInPrivateMountNamespace([&] {
        if (!bindMount(outside.path(), at("complete/mounted"))) return 10;
        if (!bindMount(outside.path(), at("mountedartifact"))) return 11;
        const LocationScan result = scan();
        const DiscoveredArtifact* complete = find(result, at("complete"));
        if (!complete) return 12;
        // Entering the mount would add two files and 1002 bytes: the 2-byte index and the
        // 1000-byte file.
        if (complete->bytesOnDisk != before.bytesOnDisk || complete->fileCount != before.fileCount) return 13;
        if (find(result, at("mountedartifact"))) return 14;
        const std::string problem = "it is on another mount than the walk's root";
        // Presence is tested first because at throws for a missing key.
        if (result.unreadable.count(at("complete/mounted")) == 0 ||
            result.unreadable.at(at("complete/mounted")) != problem)
            return 15;
        if (result.unreadable.count(at("mountedartifact")) == 0) return 16;
        return 0;
    });
    // No value means the namespace could not be set up, which depends on the machine's
    // permissions, so the test is skipped and not failed.
    if (!outcome) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(*outcome, 0);
}

// A missing root is told by the mounted flag alone: the path is handed back, and no problem is
// listed as unreadable.
TEST(Locator, ALocationThatIsNotAReadableFolderIsNotMounted) {
    TemporaryFolder location{"corvane-locator-gone-"};
    const std::string missing = location.path() + "/gone";
    const LocationScan result =
        ArtifactLocator(ModelCatalogSnapshot{}, std::make_shared<ScriptedLedger>()).scanLocation(missing, std::nullopt);
    EXPECT_FALSE(result.isMounted);
    EXPECT_TRUE(result.artifacts.empty());
    EXPECT_TRUE(result.unreadable.empty());
    EXPECT_EQ(result.rootPath, missing);
}

// The root itself is tested before its children. The scan takes two paths and gives one result for
// each in the order asked, so the missing second path still has its entry. Locations scanned by
// plain path have no storage key.
TEST(Locator, ALocationThatIsItselfAnArtifactYieldsItself) {
    TemporaryFolder location{"corvane-locator-self-"};
    std::ofstream(location.path() + "/index.json") << R"({"source_repo":"someone/Self"})";
    const DiscoveryReport report = ArtifactLocator(ModelCatalogSnapshot{}, std::make_shared<ScriptedLedger>())
                                       .scan({location.path(), location.path() + "/none"});
    ASSERT_EQ(report.locations.size(), 2u);
    ASSERT_EQ(report.locations[0].artifacts.size(), 1u);
    EXPECT_EQ(report.locations[0].artifacts[0].rootPath, location.path());
    EXPECT_FALSE(report.locations[0].storageKey);
    EXPECT_FALSE(report.locations[1].isMounted);
}

// Counts the accesses it grants and ends.
class CountingCoding final : public SecurityScopedURLCoding {
public:
    int started = 0;
    int stopped = 0;
    std::vector<std::uint8_t> bookmarkData(const std::string&) override { return {}; }
    // Throws, so a test that reached this unexpectedly would fail instead of going on with an
    // invented bookmark.
    ResolvedBookmark resolve(const std::vector<std::uint8_t>&) override { throw std::runtime_error("unused"); }
    bool startAccessing(const std::string&) override {
        ++started;
        return true;
    }
    void stopAccessing(const std::string&) override { ++stopped; }
};

// Keys in a fixed order: one that resolves, one that only has a bookmark record, one with neither.
class ScriptedStorage final : public StorageManaging {
public:
    std::shared_ptr<CountingCoding> coding = std::make_shared<CountingCoding>();
    std::string resolvable;
    std::string recordedOnly;

    std::vector<VolumeDescriptor> mountedVolumes() const override { return {}; }
    StorageInfo storageInfo(const std::string&) const override { return {}; }
    FreeSpace freeSpace(const std::string&) const override { return {}; }
    SpaceVerdict spaceVerdict(std::uint64_t, const std::string&, std::uint64_t) const override {
        return {SpaceVerdict::Unknown{"unused"}};
    }
    std::shared_ptr<StorageScope> openScopeForURL(const std::string& url) override {
        return std::make_shared<StorageScope>(url, coding);
    }
    StorageBookmark rememberLocation(const std::string&, const StorageKey&) override {
        throw std::runtime_error("unused");
    }
    // Only "a" yields a scope. For the other keys it throws, which makes the locator turn to the
    // bookmark record.
    std::shared_ptr<StorageScope> resolveBookmark(const StorageKey& key) override {
        if (key.rawValue == "a") return std::make_shared<StorageScope>(resolvable, coding);
        throw std::runtime_error("the bookmark cannot be resolved");
    }
    // Only "b" has a record, carrying the path to scan without a scope. "c" fails here as well as
    // in resolving, so it has no path at all.
    std::optional<StorageBookmark> bookmark(const StorageKey& key) const override {
        if (key.rawValue != "b") return std::nullopt;
        StorageBookmark record;
        record.key = key;
        record.recordedPath = recordedOnly;
        return record;
    }
    void forgetLocation(const StorageKey&) override {}
    // Not sorted, so the order a, b in the report must come from the locator.
    std::vector<StorageKey> rememberedKeys() const override { return {{"c"}, {"a"}, {"b"}}; }
    std::vector<std::uint8_t> makeBookmarkData(const std::string&) override { return {}; }
};

TEST(Locator, RegisteredLocationsAreScannedInKeyOrderAndTheirScopesReleased) {
    TemporaryFolder first{"corvane-locator-a-"};
    TemporaryFolder second{"corvane-locator-b-"};
    std::ofstream(first.path() + "/index.json") << R"({"source_repo":"someone/A"})";
    std::ofstream(second.path() + "/index.json") << R"({"source_repo":"someone/B"})";
    ScriptedStorage storage;
    storage.resolvable = first.path();
    storage.recordedOnly = second.path();
    const DiscoveryReport report =
        ArtifactLocator(ModelCatalogSnapshot{}, std::make_shared<ScriptedLedger>()).scanRegisteredLocations(storage);
    // Two results for three keys: "c" is dropped without ending the scan.
    ASSERT_EQ(report.locations.size(), 2u);
    EXPECT_EQ(report.locations[0].storageKey, StorageKey{"a"});
    EXPECT_EQ(report.locations[0].rootPath, first.path());
    EXPECT_EQ(report.locations[1].storageKey, StorageKey{"b"});
    // The path comes from the bookmark record, as resolving this key throws.
    EXPECT_EQ(report.locations[1].rootPath, second.path());
    EXPECT_TRUE(report.locations[1].isMounted);
    ASSERT_EQ(report.locations[1].artifacts.size(), 1u);
    EXPECT_EQ(report.locations[1].artifacts[0].displayName, "someone/B");
    // One access was started and it was ended again. It belongs to "a"; "b" was scanned from its
    // recorded path without opening a scope.
    EXPECT_EQ(storage.coding->started, 1);
    EXPECT_EQ(storage.coding->stopped, 1);
    // The report's own time is taken no earlier than that of its last location.
    EXPECT_GE(report.scannedAt, report.locations[1].scannedAt);
}

}  // namespace
}  // namespace corvane
