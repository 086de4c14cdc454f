// The chat's verification of a folder as it stands: every regular file hashed and bound to the
// authority, the source revision taken from the folder's index, and the refusals (no index, no
// single pinned source, a hard-linked file, the root folder, a cancel), each naming the rule.
#include "chat/LocalFolderVerification.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "chat/ChatModelPath.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const std::string revision = "0123456789abcdef0123456789abcdef01234567";

// The unit entry agrees with the payload LocalFolder writes, one file of five bytes ("12345"), so
// a case that passes another revision breaks that one rule and nothing else.
std::string indexText(const std::string& sourceRevision) {
    return nlohmann::json{{"source_repo", "corvane/local-test"},
                          {"source_revision", sourceRevision},
                          {"units", nlohmann::json::array({{{"unit", "layers00"}, {"files", 1}, {"bytes", 5}}})}}
        .dump();
}

// "<location>/model": an index, a configuration and one payload file in a unit folder.
struct LocalFolder {
    // Must stay ahead of folder: members are initialised in declaration order, and folder's
    // initialiser calls location.file.
    TemporaryFolder location;
    std::string folder = location.file("model");

    // Leaves three files on disk, of which one lies in a unit folder; the tests' counts of 3 files
    // and 1 payload file rest on this.
    explicit LocalFolder(const std::string& index = indexText(revision)) {
        // An output stream does not create missing parent folders, so layers00 has to exist before
        // its payload is written.
        fs::create_directories(folder + "/layers00");
        write("index.json", index);
        write("config.json", "{\"model_type\": \"deepseek_v4\"}");
        write("layers00/weights.bin", "12345");
    }
    void write(const std::string& name, const std::string& bytes) const {
        // Opening for output empties an existing file, so a second write replaces the content. The
        // stream is a temporary and closes at the end of this statement, which puts the bytes in
        // the file before a verification reads it.
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
    }
};

const testing_support::FixedVolumeProbes probes;

TEST(LocalFolderVerification, BindsEveryFileAsItStandsAndPinsTheIndexsSource) {
    LocalFolder local;
    // The empty third argument is the cancel check, left out here; the cancel test passes a
    // callable in its place.
    const LocalFolderVerification verified = verifyFolderAsItStands(local.folder, ModelID::deepseekV4Flash, {}, probes);
    ASSERT_TRUE(verified.authority);
    EXPECT_EQ(verified.fileCount, 3);
    EXPECT_EQ(verified.authority->rootURL(), local.folder);
    // The comparison depends on order: config.json is written after index.json yet comes first, so
    // the paths are expected sorted and relative to the folder.
    EXPECT_EQ(verified.authority->verifiedRepositoryPaths(),
              (std::vector<std::string>{"config.json", "index.json", "layers00/weights.bin"}));
    const ArtifactVerificationEvidence& evidence = verified.authority->evidence();
    EXPECT_EQ(evidence.model, ModelID::deepseekV4Flash);
    EXPECT_EQ(evidence.repository, (HuggingFaceRepoRef{"corvane/local-test", revision}));
    // The index and the configuration are hashed and bound like the rest but are not payload, so 3
    // files give a payload count of 1.
    EXPECT_EQ(evidence.treePayloadFileCount, 1);
    EXPECT_EQ(evidence.index.shape, ArtifactIndexShape::singleSourceUnits);
    for (const ArtifactVerifiedFile& file : evidence.files) {
        // Hashes the file on disk again and compares it with the bound digest, so this loop has to
        // run before the payload is rewritten below.
        EXPECT_EQ(file.digest.hex(), FileDigestComputer::sha256Hex(local.folder + "/" + file.path, {})) << file.path;
    }
    EXPECT_EQ(verified.line(), "verified 3 files (" + std::to_string(verified.bytes) + " B) of " + local.folder +
                                   " by size and SHA-256 as they stand on disk: a local check, not against the hub");
    // A file changed after the verification is refused when the runner opens it.
    local.write("layers00/weights.bin", "54321");
    // "54321" is as long as "12345", so the file's size alone could not give the change away.
    EXPECT_THROW((void)verified.authority->openFile("layers00/weights.bin"), ArtifactFilesystemEvidenceError);
}

TEST(LocalFolderVerification, ARelativePathNamesTheSameFolder) {
    LocalFolder local;
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the call,
    // before the expectation and before the temporary folder goes away.
    fs::current_path(local.location.path());
    const auto verified = verifyFolderAsItStands("./model/", ModelID::deepseekV4Flash, {}, probes);
    fs::current_path(before);
    // Compared as text with the absolute path, so the leading "./" and the trailing slash must
    // both have been resolved.
    EXPECT_EQ(verified.authority->rootURL(), local.folder);
}

// One way to spoil a folder that would otherwise verify, with the complete message expected for
// it.
struct RefusalCase {
    std::string name;
    std::function<void(LocalFolder&)> edit;
    std::string refusal;  // "<folder>" stands for the folder's path
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class LocalFolderRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LocalFolderRefusals, NamesTheRuleTheFolderBreaks) {
    const RefusalCase& c = GetParam();
    LocalFolder local;
    c.edit(local);
    std::string expected = c.refusal;
    // 8 is the length of "<folder>". The path differs on each run, so it is filled in here; a text
    // without the placeholder, as for the hard link, is compared unchanged.
    if (const auto at = expected.find("<folder>"); at != std::string::npos) expected.replace(at, 8, local.folder);
    try {
        (void)verifyFolderAsItStands(local.folder, ModelID::deepseekV4Flash, {}, probes);
        // FAIL records the failure and returns rather than throwing, so the handler below cannot
        // swallow it.
        FAIL() << "the folder was verified";
    } catch (const std::exception& error) {
        // The whole message has to match, while catching the base class leaves the exception's
        // type open. The expected side is a std::string, so the contents are compared and not the
        // pointers.
        EXPECT_EQ(error.what(), expected);
    }
}

// Each case's name becomes part of the test's name, where GoogleTest takes only letters, digits
// and underscores. The counts in the texts follow from the edits: a short revision leaves all 3
// files, while removing layers00 leaves 2. The hard link gives config.json and copy.json a link
// count of 2 each, and the refusal is expected to name config.json.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFolderRefusals,
    ::testing::Values(
        RefusalCase{"noIndex", [](LocalFolder& f) { fs::remove(f.folder + "/index.json"); },
                    "<folder>: holds no index.json to name the source the verification pins"},
        RefusalCase{
            "noRevision",
            [](LocalFolder& f) { f.write("index.json", R"({"source_repo": "corvane/local-test", "units": []})"); },
            "<folder>/index.json names no single source repository with a revision"},
        RefusalCase{"notJSON", [](LocalFolder& f) { f.write("index.json", "not json"); },
                    "<folder>/index.json names no single source repository with a revision"},
        RefusalCase{"aShortRevision", [](LocalFolder& f) { f.write("index.json", indexText("abc123")); },
                    "<folder>: the folder cannot be verified as an artifact of deepseek-v4-flash (source "
                    "corvane/local-test@abc123, 3 files): it needs a hub repository name, a 40-digit revision and "
                    "one payload file"},
        RefusalCase{"noPayloadFile", [](LocalFolder& f) { fs::remove_all(f.folder + "/layers00"); },
                    "<folder>: the folder cannot be verified as an artifact of deepseek-v4-flash (source "
                    "corvane/local-test@" +
                        revision +
                        ", 2 files): it needs a hub repository name, a 40-digit revision and one payload file"},
        RefusalCase{
            "aHardLinkedFile",
            [](LocalFolder& f) { fs::create_hard_link(f.folder + "/config.json", f.folder + "/copy.json"); },
            ArtifactFilesystemEvidenceError(ArtifactFilesystemEvidenceError::MultipleLinks{"config.json", 2}).what()}),
    [](const auto& info) { return info.param.name; });

TEST(LocalFolderVerification, LinksAreLeftOutAndNeverFollowed) {
    LocalFolder local;
    TemporaryFolder elsewhere;
    std::ofstream(elsewhere.file("secret.bin")) << "outside";
    // One link to a file inside a unit folder and one to a whole folder, so that both ways out of
    // the tree are tried.
    fs::create_symlink(elsewhere.file("secret.bin"), local.folder + "/layers00/linked.bin");
    fs::create_directory_symlink(elsewhere.path(), local.folder + "/linked-folder");
    const auto verified = verifyFolderAsItStands(local.folder, ModelID::deepseekV4Flash, {}, probes);
    // Still the three regular files: neither the links themselves nor secret.bin behind them is
    // counted.
    EXPECT_EQ(verified.fileCount, 3);
    EXPECT_THROW((void)verified.authority->openFile("layers00/linked.bin"), ArtifactFilesystemEvidenceError);
}

TEST(LocalFolderVerification, ACancelStopsBeforeTheNextFileAndTheRootIsNoArtifact) {
    LocalFolder local;
    // The check answers true from its first call, so the cancel has to surface as
    // CancellationError and not as a partial result.
    EXPECT_THROW((void)verifyFolderAsItStands(
                     local.folder, ModelID::deepseekV4Flash, [] { return true; }, probes),
                 CancellationError);
    try {
        (void)verifyFolderAsItStands("/", ModelID::deepseekV4Flash, {}, probes);
        FAIL() << "the root folder was verified";
    } catch (const ChatModelFileError& error) {
        // Unlike the table of refusals, this pins the exception's type as well as its text.
        EXPECT_STREQ(error.what(), "/: the root folder cannot be an artifact folder");
    }
}

}  // namespace
}  // namespace corvane
