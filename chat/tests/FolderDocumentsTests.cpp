// A model folder's documents read before it is verified: each read below the folder without
// following a link and within its limit, and shown afterwards to be the bytes the verification
// hashed; a document changed between the two, or read twice with other bytes, is refused.
#include "chat/FolderDocuments.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "chat/LocalFolderVerification.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// "<location>/model": an index, a configuration and one payload file in a unit folder.
struct DocumentFolder {
    TemporaryFolder location;
    std::string folder = location.file("model");

    DocumentFolder() {
        fs::create_directories(folder + "/layers00");
        write("index.json",
              nlohmann::json{{"source_repo", "corvane/local-test"},
                             {"source_revision", "0123456789abcdef0123456789abcdef01234567"},
                             {"units", nlohmann::json::array({{{"unit", "layers00"}, {"files", 1}, {"bytes", 5}}})}}
                  .dump());
        write("config.json", "{\"model_type\": \"deepseek_v4\"}");
        write("layers00/weights.bin", "12345");
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(folder + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
};

const testing_support::FixedVolumeProbes documentProbes;

std::shared_ptr<const ArtifactRuntimeAuthority> verifiedAuthority(const DocumentFolder& local) {
    return verifyFolderAsItStands(local.folder, ModelID::deepseekV4Flash, {}, documentProbes).authority;
}

TEST(FolderDocuments, DocumentsReadBeforeTheVerificationAreShownToBeTheVerifiedOnes) {
    DocumentFolder local;
    FolderDocuments documents(local.folder);
    EXPECT_EQ(documents.root(), local.folder);
    EXPECT_EQ(documents.read("config.json", 1024), "{\"model_type\": \"deepseek_v4\"}");
    EXPECT_TRUE(documents.holds("index.json"));
    EXPECT_FALSE(documents.holds("tokenizer.json"));
    EXPECT_NO_THROW(documents.requireVerified(*verifiedAuthority(local)));
}

TEST(FolderDocuments, ADocumentChangedBeforeTheVerificationIsRefusedByName) {
    DocumentFolder local;
    FolderDocuments documents(local.folder);
    (void)documents.read("config.json", 1024);
    // The same size, other bytes: only the digest tells them apart.
    local.write("config.json", "{\"model_type\": \"deepseek_v5\"}");
    const auto authority = verifiedAuthority(local);
    try {
        documents.requireVerified(*authority);
        FAIL() << "a document changed since it was priced was accepted";
    } catch (const ArtifactFilesystemEvidenceError& error) {
        EXPECT_NE(std::string(error.what()).find(local.folder + "/config.json"), std::string::npos) << error.what();
    }
    // Read again, the other bytes are refused too.
    EXPECT_THROW((void)documents.read("config.json", 1024), ArtifactFilesystemEvidenceError);
}

TEST(FolderDocuments, ReadsRefuseLinksOtherKindsAndDocumentsPastTheirLimit) {
    DocumentFolder local;
    fs::create_symlink("config.json", local.folder + "/linked.json");
    ASSERT_EQ(::mkfifo((local.folder + "/pipe.json").c_str(), 0600), 0);
    FolderDocuments documents(local.folder);
    EXPECT_FALSE(documents.holds("linked.json"));
    EXPECT_FALSE(documents.holds("pipe.json"));
    EXPECT_THROW((void)documents.read("linked.json", 1024), ArtifactFilesystemEvidenceError);
    EXPECT_THROW((void)documents.read("pipe.json", 1024), ArtifactFilesystemEvidenceError);
    EXPECT_THROW((void)documents.read("config.json", 8), ArtifactFilesystemEvidenceError);
    EXPECT_THROW(FolderDocuments("/"), ChatModelFileError);
}

}  // namespace
}  // namespace corvane
