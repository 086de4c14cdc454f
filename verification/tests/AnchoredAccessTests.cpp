/*
 * Checks that files and folders are opened only while they are still the ones the evidence
 * records. Most tests take a fixture folder with its evidence, change the disk, the evidence or
 * the answers of the probes, and compare the error that comes out with the expected one. Changes
 * to files and changes to the folder's binding are two tables, each run through one test body. The
 * remaining tests cover opening a root, opening files below a descriptor, the production probes,
 * and the check of evidence without an authority.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text/Uuid.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/filesystem/EvidenceCheck.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/tests/ArtifactFolderFixture.hpp"

namespace corvane {
namespace {

using testing_support::ArtifactFolder;
using testing_support::TestProbes;
using FE = ArtifactFilesystemEvidenceError;

// Returns the evidence error that `call` threw, or nothing when it returned normally. An exception
// of another type is not caught here, so it fails the test and cannot pass for a refusal.
template <typename F>
std::optional<FE> evidenceError(F&& call) {
    try {
        call();
    } catch (const FE& error) {
        return error;
    }
    return std::nullopt;
}

// The case index and path of an error, for comparisons that leave the error number aside.
std::string shape(const std::optional<FE>& error) {
    // Text in place of an empty value, so a refusal that did not come shows up as a readable
    // mismatch.
    if (!error) return "no error";
    // Beside the error number, the wanted kind and the link count are lost too: CannotOpen with
    // ELOOP and with ENOENT for one path have the same shape. Tests that depend on such a detail
    // compare errorCase() or the message.
    return std::to_string(error->errorCase().index()) + ":" + error->path();
}
std::string shape(const FE& error) { return shape(std::optional<FE>(error)); }

// Sets the access and modification times to a fixed moment, 1,000,000 seconds and 5 nanoseconds
// after the epoch, and leaves the contents alone. The path itself is touched, not the target of a
// link. A failed assertion ends this helper only, not the test that called it.
void touch(const std::string& path) {
    const timespec times[2] = {{1'000'000, 5}, {1'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Each test gets its own folder and probes, so it may damage or alter them freely. root() opens
// anew at every call, and the authority is made with the probes as they are set at that moment.
class AuthorityTest : public ::testing::Test {
protected:
    ArtifactFolder artifact;
    TestProbes probes;

    std::shared_ptr<const ArtifactVerificationRoot> root() {
        return ArtifactVerificationRoot::open({"models", "K3"}, artifact.location.path());
    }
    std::shared_ptr<const ArtifactRuntimeAuthority> authority() {
        return ArtifactRuntimeAuthority::make(root(), artifact.evidence(), probes);
    }
    // The authority over the folder as it is now, files added after the evidence included.
    std::shared_ptr<const ArtifactRuntimeAuthority> authorityOverTheFolderNow() {
        auto evidence = artifact.evidence();
        // Only the folder's identity is read again; the list of files stays as recorded, so added
        // files are present but unverified. The temporary descriptor lives until the end of this
        // statement, long enough for the call that uses it.
        evidence.root = filesystemIdentity(openDirectoryNoFollow(artifact.folder).get(), artifact.folder, true);
        return ArtifactRuntimeAuthority::make(root(), evidence, probes);
    }
};

TEST_F(AuthorityTest, OpensVerifiedFilesAndReadsThem) {
    const auto granted = authority();
    EXPECT_EQ(granted->rootURL(), artifact.folder);
    EXPECT_EQ(granted->verifiedRepositoryPaths(),
              (std::vector<std::string>{"index.json", "layers/0.bin", "layers/1.bin"}));
    const auto index = granted->openFile("index.json");
    EXPECT_EQ(index->readAll(1 << 20).size(), artifact.contents[0].second.size());
    const auto weights = granted->openFile("layers/0.bin");
    // The file has 300 bytes: a limit equal to the size passes, and one byte less is refused.
    EXPECT_EQ(weights->readAll(300).size(), 300u);
    EXPECT_EQ(shape(evidenceError([&] { (void)weights->readAll(299); })),
              shape(FE(FE::WrongKind{"layers/0.bin", regularFileNoLargerThanKind(299)})));
    // The shape drops the wanted kind, so the limit in the message is checked separately.
    EXPECT_STREQ(evidenceError([&] { (void)weights->readAll(299); })->what(),
                 "'layers/0.bin' is not a regular file no larger than 299 bytes");
    OwnedDescriptor raw = granted->openFileDescriptor("layers/1.bin");
    EXPECT_TRUE(raw.isOpen());
    EXPECT_NO_THROW(granted->validateAllFilesCurrent());
}

// Device numbers one higher than the real ones stand for a volume mounted again. With the recorded
// UUID the authority is granted and a file opens; with that UUID removed, the same evidence is
// refused.
TEST_F(AuthorityTest, AVolumeMountedAgainUnderANewDeviceNumberStillPassesWithItsUUID) {
    auto evidence = artifact.evidence();
    evidence.root.device += 1;
    for (auto& file : evidence.files) file.filesystem.device += 1;
    const auto granted = ArtifactRuntimeAuthority::make(root(), evidence, probes);
    EXPECT_NO_THROW(granted->openFile("layers/0.bin"));
    evidence.persistentVolume.reset();
    EXPECT_EQ(shape(evidenceError([&] { ArtifactRuntimeAuthority::make(root(), evidence, probes); })),
              shape(FE(FE::Changed{artifact.folder})));
}

TEST_F(AuthorityTest, ATruncatedFileIsAShortRead) {
    // Opened before the truncation, so the descriptor refers to the very file that is cut from 300
    // to 10 bytes.
    const auto file = authority()->openFile("layers/0.bin");
    ASSERT_EQ(::truncate(artifact.path("layers/0.bin").c_str(), 10), 0);
    const auto error = evidenceError([&] { (void)file->readAll(300); });
    ASSERT_TRUE(error);
    // The whole case is compared because EIO matters here: the short read is reported before the
    // identity is read again, which would have given Changed.
    EXPECT_EQ(error->errorCase(), FE::Case(FE::CannotOpen{"layers/0.bin", EIO}));
}

// One row of the table: a change to an intact folder, the path opened afterwards and the error
// that must follow. `expected` is a function because the folder's path is not known until the
// fixture exists.
struct Attack {
    std::string name;
    std::function<void(ArtifactFolder&)> apply;
    std::string repositoryPath;  // opened after the attack
    std::function<FE(const ArtifactFolder&)> expected;
    // The attack changes the folder's own entries, which the root's revalidation sees first.
    bool changesFolder = false;
};

// GoogleTest prints parameters through this operator, so a failure shows the row's name and not
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Attack& a) { return out << a.name; }

class FileAttacks : public AuthorityTest, public ::testing::WithParamInterface<Attack> {};

// The authority is granted first, so its evidence describes the intact folder and the refusal has
// to come from the later open.
TEST_P(FileAttacks, AreRefusedAtOpen) {
    const auto granted = authority();
    GetParam().apply(artifact);
    const auto error = evidenceError([&] { (void)granted->openFile(GetParam().repositoryPath); });
    EXPECT_EQ(shape(error), shape(GetParam().expected(artifact)));
    // One change can give two errors. For secondHardLink, openFile() reports MultipleLinks for
    // index.json, while the full validation starts with the root and reports Changed for the
    // folder.
    const FE whole = GetParam().changesFolder ? FE(FE::Changed{artifact.folder}) : GetParam().expected(artifact);
    EXPECT_EQ(shape(evidenceError([&] { granted->validateAllFilesCurrent(); })), shape(whole));
}

// Writes a new file beside the old one and renames it into place, which gives the path another
// inode. The replacement also has 300 bytes, so the size alone would not give it away.
void replaceWithCopy(const std::string& path) {
    testing_support::writeFile(path + ".new", std::string(300, 'w'));
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Rows that work inside layers/ leave the artifact folder's own entries as they were and keep
// `changesFolder` false; those that add or replace an entry directly in the folder set it.
INSTANTIATE_TEST_SUITE_P(
    Table, FileAttacks,
    ::testing::Values(
        Attack{"copyUnderTheSameName", [](ArtifactFolder& a) { replaceWithCopy(a.path("layers/0.bin")); },
               "layers/0.bin", [](const ArtifactFolder&) { return FE(FE::Changed{"layers/0.bin"}); }},
        Attack{"symbolicLinkAsTheFile",
               [](ArtifactFolder& a) {
                   ::rename(a.path("layers/0.bin").c_str(), (a.location.path() + "/elsewhere.bin").c_str());
                   ::symlink((a.location.path() + "/elsewhere.bin").c_str(), a.path("layers/0.bin").c_str());
               },
               "layers/0.bin",
               [](const ArtifactFolder&) {
                   // The link leads to the original file, moved out of the folder, and is refused
                   // all the same: being a link is enough.
                   return FE(FE::CannotOpen{"layers/0.bin", ELOOP});
               }},
        Attack{"symbolicLinkAsADirectory",
               [](ArtifactFolder& a) {
                   ::rename(a.path("layers").c_str(), (a.location.path() + "/layers").c_str());
                   ::symlink((a.location.path() + "/layers").c_str(), a.path("layers").c_str());
               },
               "layers/0.bin",
               [](const ArtifactFolder&) {
                   // The link is the directory, yet the error must carry the whole repository path
                   // of the file.
                   return FE(FE::CannotOpen{"layers/0.bin", ELOOP});
               },
               true},
        Attack{"fifoInPlaceOfTheFile",
               [](ArtifactFolder& a) {
                   ::unlink(a.path("layers/1.bin").c_str());
                   ::mkfifo(a.path("layers/1.bin").c_str(), 0600);
               },
               "layers/1.bin",
               [](const ArtifactFolder&) {
                   // A plain read-only open of a FIFO waits for a writer, and none comes here, so
                   // an open that blocked would hang this test.
                   return FE(FE::WrongKind{"layers/1.bin", "regular file"});
               }},
        Attack{"secondHardLink",
               [](ArtifactFolder& a) { ::link(a.path("index.json").c_str(), a.path("alias").c_str()); }, "index.json",
               [](const ArtifactFolder&) {
                   // Contents and inode stay the same; the second name only raises the link count
                   // to 2.
                   return FE(FE::MultipleLinks{"index.json", 2});
               },
               true},
        Attack{"touchedTimes", [](ArtifactFolder& a) { touch(a.path("layers/1.bin")); }, "layers/1.bin",
               [](const ArtifactFolder&) { return FE(FE::Changed{"layers/1.bin"}); }}),
    [](const ::testing::TestParamInfo<Attack>& info) { return info.param.name; });

TEST_F(AuthorityTest, PathsOutsideTheEvidenceAreRefusedLikeMalformedOnes) {
    // Written before the authority is made, because a new entry in the folder would otherwise
    // count as a change of the folder itself.
    testing_support::writeFile(artifact.folder + "/stray.bin", "x");
    const auto granted = authorityOverTheFolderNow();
    // The first path is well-formed and exists but is not in the evidence. The last one would lead
    // to a verified file if it were resolved, and is refused because paths are matched as they are
    // spelled.
    for (const char* path : {"stray.bin", "../K3/index.json", "", "/etc/passwd", "layers/./0.bin"}) {
        EXPECT_EQ(shape(evidenceError([&] { (void)granted->openFile(path); })), shape(FE(FE::InvalidPath{path})))
            << path;
    }
}

// A canonical path the verification did not prove is refused in words that say what is there and the
// rule it broke, never as a path that is not canonical.
TEST_F(AuthorityTest, UnverifiedEntriesAreNamedForWhatTheyAre) {
    // The new directory alters the folder's own entries, so the authority has to take the folder's
    // identity after this setup.
    std::filesystem::create_directories(artifact.folder + "/units");
    testing_support::writeFile(artifact.folder + "/units/stray.bin", "x");
    ASSERT_EQ(::mkfifo((artifact.folder + "/units/fifo.bin").c_str(), 0600), 0);
    // The target never reaches an end of file, so the entry must be recognised as a link without
    // being read through.
    ASSERT_EQ(::symlink("/dev/zero", (artifact.folder + "/units/zero.bin").c_str()), 0);
    const auto granted = authorityOverTheFolderNow();
    const struct {
        const char* path;
        const char* what;
    } cases[] = {
        {"units/missing.bin", "is missing from the artifact"},
        {"units/fifo.bin", "is a FIFO, not a regular file"},
        {"units/zero.bin", "is a symbolic link"},
        {"units/stray.bin", "is a file in the artifact"},
    };
    for (const auto& c : cases) {
        const auto error = evidenceError([&] { (void)granted->openFile(c.path); });
        ASSERT_TRUE(error) << c.path;
        // The case and path are alike for a missing entry, a FIFO, a link and a stray file; only
        // the message tells them apart, so its words are checked next.
        EXPECT_EQ(shape(*error), shape(FE(FE::InvalidPath{c.path}))) << c.path;
        const std::string text = error->what();
        EXPECT_NE(text.find(std::string("'") + c.path + "' " + c.what), std::string::npos) << text;
        EXPECT_NE(text.find("not among the files the verification proved"), std::string::npos) << text;
        EXPECT_EQ(text.find("canonical"), std::string::npos) << text;
    }
}

// One row of the binding table. `undo` puts back what the change moved out of the fixture's reach
// and does nothing by default.
struct BindingAttack {
    std::string name;
    std::function<void(ArtifactFolder&)> apply;
    std::function<FE(const ArtifactFolder&)> expected;
    std::function<void(ArtifactFolder&)> undo = [](ArtifactFolder&) {};
};

std::ostream& operator<<(std::ostream& out, const BindingAttack& a) { return out << a.name; }

class BindingAttacks : public AuthorityTest, public ::testing::WithParamInterface<BindingAttack> {};

// Checks the root alone, without opening a file. The comparison is an EXPECT, so `undo` still runs
// after a mismatch.
TEST_P(BindingAttacks, FailRevalidation) {
    const auto granted = authority();
    GetParam().apply(artifact);
    EXPECT_EQ(shape(evidenceError([&] { granted->validateCurrentBinding(); })), shape(GetParam().expected(artifact)));
    GetParam().undo(artifact);
}

// The renamed and linked folders must give Changed, not CannotOpen. Revalidation reads the held
// folder's identity before it walks the path, so the difference has to show there, before the walk
// meets a missing name or a link.
INSTANTIATE_TEST_SUITE_P(
    Table, BindingAttacks,
    ::testing::Values(
        BindingAttack{"folderRenamed",
                      [](ArtifactFolder& a) { ::rename(a.folder.c_str(), (a.models + "/K3-old").c_str()); },
                      [](const ArtifactFolder& a) { return FE(FE::Changed{a.folder}); }},
        BindingAttack{"folderReplacedByAnother",
                      [](ArtifactFolder& a) {
                          ::rename(a.folder.c_str(), (a.models + "/K3-old").c_str());
                          ::mkdir(a.folder.c_str(), 0755);
                      },
                      [](const ArtifactFolder& a) { return FE(FE::Changed{a.folder}); }},
        BindingAttack{"folderReplacedByALink",
                      [](ArtifactFolder& a) {
                          ::rename(a.folder.c_str(), (a.models + "/K3-old").c_str());
                          ::symlink((a.models + "/K3-old").c_str(), a.folder.c_str());
                      },
                      [](const ArtifactFolder& a) { return FE(FE::Changed{a.folder}); }},
        BindingAttack{"fileAddedToTheFolder",
                      [](ArtifactFolder& a) { testing_support::writeFile(a.folder + "/new.bin", "x"); },
                      [](const ArtifactFolder& a) { return FE(FE::Changed{a.folder}); }},
        BindingAttack{
            "locationMoved",
            [](ArtifactFolder& a) { ::rename(a.location.path().c_str(), (a.location.path() + "-moved").c_str()); },
            [](const ArtifactFolder& a) {
                // The descriptors held still lead to the moved directories, so the identity checks
                // and the walk pass; it is opening the location's old path again that fails.
                return FE(FE::CannotOpen{a.location.path(), ENOENT});
            },
            [](ArtifactFolder& a) { ::rename((a.location.path() + "-moved").c_str(), a.location.path().c_str()); }}),
    [](const ::testing::TestParamInfo<BindingAttack>& info) { return info.param.name; });

// Each refusal is provoked alone: a probe's answer is put right again before the next one is
// changed.
TEST_F(AuthorityTest, CreationRefusals) {
    auto spot = artifact.evidence();
    EXPECT_EQ(shape(evidenceError([&] {
                  ArtifactRuntimeAuthority::make(
                      root(),
                      [&] {
                          auto e = spot;
                          // Altered in a copy, so that only the tree identity differs and make()
                          // refuses evidence that no longer fits a full verification.
                          e.treeIdentity = std::string(64, '9');
                          return e;
                      }(),
                      probes);
              })),
              shape(FE(FE::Changed{artifact.folder})));
    // No answer about persistent identifiers is treated like a volume without them.
    probes.persistentIDs = std::nullopt;
    EXPECT_EQ(shape(evidenceError([&] { authority(); })), shape(FE(FE::PersistentIDsUnavailable{artifact.folder})));
    probes.persistentIDs = true;
    // A readable UUID other than the recorded one means another volume, hence Changed.
    probes.uuid = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(shape(evidenceError([&] { authority(); })), shape(FE(FE::Changed{artifact.folder})));
    // A UUID that cannot be read gives the same error as missing support, not Changed.
    probes.uuid = std::nullopt;
    EXPECT_EQ(shape(evidenceError([&] { authority(); })), shape(FE(FE::PersistentIDsUnavailable{artifact.folder})));
    probes.uuid = testing_support::testVolumeUUID;
    // Taken before the touch, so it holds the folder's earlier times.
    const auto evidence = artifact.evidence();
    touch(artifact.folder);
    EXPECT_EQ(shape(evidenceError([&] { ArtifactRuntimeAuthority::make(root(), evidence, probes); })),
              shape(FE(FE::Changed{artifact.folder})));
}

TEST(RootOpening, RefusesLinksAndBadComponents) {
    // The link made next leads to the real artifact folder, so it is refused for being a link and
    // not for where it goes.
    ArtifactFolder artifact;
    ::symlink(artifact.folder.c_str(), (artifact.models + "/link").c_str());
    EXPECT_EQ(shape(evidenceError([&] {
                  ArtifactVerificationRoot::open({"models", "link"}, artifact.location.path());
              })),
              shape(FE(FE::CannotOpen{"models/link", ELOOP})));
    // A parent component is refused and not resolved, even though the result would still lie
    // within the location.
    EXPECT_EQ(shape(evidenceError([&] {
                  ArtifactVerificationRoot::open({"models", ".."}, artifact.location.path());
              })),
              shape(FE(FE::InvalidPath{"models/.."})));
    // A single component with a slash in it; accepting it would let one step of the walk cross two
    // levels.
    EXPECT_EQ(shape(evidenceError([&] { ArtifactVerificationRoot::open({"a/b"}, artifact.location.path()); })),
              shape(FE(FE::InvalidPath{"a/b"})));
    EXPECT_EQ(shape(evidenceError([&] {
                  ArtifactVerificationRoot::open({"models", ""}, artifact.location.path());
              })),
              shape(FE(FE::InvalidPath{"models/"})));
    // The location, unlike the components, is standardised: "/./models/.." collapses to the
    // location itself. With no components, the root and the location are the same folder.
    const auto location = ArtifactVerificationRoot::open({}, artifact.location.path() + "/./models/..");
    EXPECT_EQ(location->rootURL(), artifact.location.path());
    EXPECT_EQ(location->registeredLocationURL(), artifact.location.path());
}

TEST(AnchoredOpens, RefuseNonCanonicalPathsBeforeOpening) {
    ArtifactFolder artifact;
    const OwnedDescriptor folder = openDirectoryNoFollow(artifact.folder);
    // Covers an empty path, absolute and backslash forms, a drive prefix, a doubled slash and a
    // parent step. "layers//0.bin" would reach an existing file if the system resolved it.
    for (const char* path : {"", "/index.json", "\\index.json", "C:/index.json", "layers//0.bin", "layers/.."}) {
        EXPECT_EQ(shape(evidenceError([&] { openAnchoredRegularFile(path, folder.get()); })),
                  shape(FE(FE::InvalidPath{path})))
            << path;
    }
    // The same descriptor opens a canonical path, so the refusals above come from the paths and
    // not from the folder.
    EXPECT_TRUE(openAnchoredRegularFile("layers/0.bin", folder.get()).isOpen());
}

TEST(FilesystemIdentities, ProductionProbesAgreeWithThePlatformVolumeIdentity) {
    ArtifactFolder artifact;
    const OwnedDescriptor folder = openDirectoryNoFollow(artifact.folder);
    const auto facts = systemVolumeIdentityProbe().identify(artifact.folder);
    ASSERT_TRUE(facts);
    // Compares two sources and not a fixed value, because the answer depends on the volume the
    // tests run on.
    EXPECT_EQ(descriptorSupportsPersistentIDs(folder.get(), artifact.folder), facts->supportsPersistentIDs);
    const auto uuid = descriptorPersistentVolumeIdentity(folder.get(), artifact.folder);
    EXPECT_EQ(uuid.has_value(), facts->volumeUUID.has_value());
    if (uuid) {
        // The platform's text is brought to lower case first, so a difference in letter case is
        // not a failure.
        EXPECT_EQ(*uuid, Uuid(*facts->volumeUUID).lowercaseText());
    }
    struct stat st {};
    ASSERT_EQ(::stat(artifact.folder.c_str(), &st), 0);
    const auto identity = filesystemIdentity(folder.get(), artifact.folder, true);
    EXPECT_EQ(identity.device, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(identity.inode, static_cast<std::uint64_t>(st.st_ino));
    // Asks for a regular file while the descriptor is a directory's; the error carries the name
    // passed in, which is used for display only.
    EXPECT_EQ(shape(evidenceError([&] { filesystemIdentity(folder.get(), "x", false); })),
              shape(FE(FE::WrongKind{"x", "regular file"})));
}

// Fixture for the evidence check itself, which works on a folder path or descriptor without an
// authority.
class EvidenceOnDisk : public ::testing::Test {
protected:
    ArtifactFolder artifact;
    TestProbes probes;
};

// Shows that the unaltered fixture passes, so the refusals below come from what each test changes.
TEST_F(EvidenceOnDisk, PassesForTheVerifiedFolder) {
    EXPECT_NO_THROW(checkEvidenceOnDisk(artifact.evidence(), artifact.folder, probes));
}

TEST_F(EvidenceOnDisk, AFileTouchedBetweenThePassesHasChanged) {
    const auto evidence = artifact.evidence();
    // The file still matches when the check begins. The touch comes from a hook of the probes, so
    // a check that looked at the file only before the hook would miss it.
    probes.between = [&] { touch(artifact.path("layers/1.bin")); };
    EXPECT_EQ(shape(evidenceError([&] { checkEvidenceOnDisk(evidence, artifact.folder, probes); })),
              shape(FE(FE::Changed{"layers/1.bin"})));
}

TEST_F(EvidenceOnDisk, AFileCreatedDuringTheCheckChangesTheFolder) {
    const auto evidence = artifact.evidence();
    // The verified files stay untouched; only the folder gains an entry, so the error names the
    // folder.
    probes.between = [&] { testing_support::writeFile(artifact.folder + "/late.bin", "x"); };
    EXPECT_EQ(shape(evidenceError([&] { checkEvidenceOnDisk(evidence, artifact.folder, probes); })),
              shape(FE(FE::Changed{artifact.folder})));
}

// A real second link would also raise the link count, which is refused on its own account. The
// shared identity is therefore simulated: the evidence and the probe agree that both paths are one
// object, leaving the alias as the only thing to find.
TEST_F(EvidenceOnDisk, TwoPathsOfOneObjectAreAliases) {
    auto evidence = artifact.evidence();
    // Both entries record the one object the probe reports for them.
    evidence.files[2].filesystem = evidence.files[1].filesystem;
    const OwnedDescriptor folder = openDirectoryNoFollow(artifact.folder);
    struct SameObject : TestProbes {
        ArtifactFilesystemIdentity target;
        ArtifactFilesystemIdentity identity(int fd, const std::string& path, bool directory) const override {
            // Reports the identity of layers/0.bin for the other path; remaining paths get their
            // real one.
            if (path == "layers/1.bin") return target;
            return filesystemIdentity(fd, path, directory);
        }
    } sameObject;
    sameObject.target = evidence.files[1].filesystem;
    const auto error = evidenceError([&] { checkEvidenceFiles(evidence, folder.get(), artifact.folder, sameObject); });
    ASSERT_TRUE(error);
    // The path found second comes first, followed by the one it repeats. The whole case is
    // compared because the shape would show a single path.
    EXPECT_EQ(error->errorCase(), FE::Case(FE::Aliased{"layers/1.bin", "layers/0.bin"}));
}

// The evidence has two defects, a file that does not exist and a volume without persistent
// identifiers. The error expected fixes the order: the volume is checked before the files.
TEST_F(EvidenceOnDisk, AVolumeWithoutPersistentIdentifiersIsRefusedFirst) {
    auto evidence = artifact.evidence();
    evidence.files[0].path = "missing.json";
    probes.persistentIDs = false;
    EXPECT_EQ(shape(evidenceError([&] { checkEvidenceOnDisk(evidence, artifact.folder, probes); })),
              shape(FE(FE::PersistentIDsUnavailable{artifact.folder})));
}

// The link leads to the very folder that was verified and is still refused, with the link's own
// path in the error.
TEST_F(EvidenceOnDisk, ALinkAsTheFolderIsRefusedByItsPath) {
    const auto evidence = artifact.evidence();
    const std::string link = artifact.models + "/K3-link";
    ::symlink(artifact.folder.c_str(), link.c_str());
    EXPECT_EQ(shape(evidenceError([&] { checkEvidenceOnDisk(evidence, link, probes); })),
              shape(FE(FE::CannotOpen{link, ELOOP})));
}

}  // namespace
}  // namespace corvane
