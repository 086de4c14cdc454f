#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/hashing/SHA256.hpp"
#include "verification/coded/CodedPublicationTable.hpp"
#include "verification/tests/ArtifactFolderFixture.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"

namespace corvane {
namespace {

using testing::HubStandIn;
using testing::StandInFile;
using testing_support::MemoryLedger;
using testing_support::TestProbes;
using Error = ArtifactVerificationError;

const std::string kCodedPassRepository = "selvarek/Coded-corvane";
const std::string kCodedPassRevision = "89abcdef0123456789abcdef0123456789abcdef";
const ModelID kCodedPassModel{"coded-model"};

// A file that cannot be opened gives an empty string, not an error: the stream iterators then
// start at the end.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A coded container of two coded payloads and its index, published by a stand-in hub.
class CodedPass : public ::testing::Test {
protected:
    HubStandIn hub;
    TemporaryFolder location{"corvane-coded-pass-"};
    // Initialised from location, so it has to stay declared after it; members are initialised in
    // declaration order.
    std::string folder = location.path() + "/artifact";
    std::map<std::string, std::string> contents;  // repository path -> stored bytes
    // Digests of the bytes before coding, under the same paths as contents; index.json has no
    // entry here.
    std::map<std::string, std::string> decodedDigests;
    // Handed to each verifier the fixture builds, so a test can still read what a run recorded
    // once that verifier is gone.
    std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
    TestProbes probes;

    void SetUp() override {
        ::mkdir(folder.c_str(), 0755);
        ::mkdir((folder + "/layers").c_str(), 0755);
        for (int layer = 0; layer < 2; ++layer) {
            const std::string dir = "layers/" + std::to_string(layer);
            ::mkdir((folder + "/" + dir).c_str(), 0755);
            const std::string path = dir + "/experts.bin.coded";
            // 150000 bytes for layer 0 and 151000 for layer 1, both more than the 131072-byte
            // chunk the index names, so neither payload fits in a single chunk.
            const std::uint64_t length = 150000 + 1000 * static_cast<std::uint64_t>(layer);
            const CodedContentSource content = syntheticBF16Content(static_cast<std::uint64_t>(layer) + 11);
            writeCodedRegionFile(folder + "/" + path, {{{{CodedTransform::bf16HighPlane, length}}}}, content);
            std::vector<std::uint8_t> decoded(length);
            // The expected digest is taken from the content source, not by decoding the file just
            // written, so it does not depend on the coding being tested.
            content(0, decoded);
            decodedDigests[path] = hexString(SHA256::digest(decoded.data(), decoded.size()));
            contents[path] = readAll(folder + "/" + path);
        }
        publish();
    }

    // Writes index.json from the current contents (with a decoded digest changed where asked) and
    // publishes the tree.
    void publish(const std::map<std::string, std::string>& decodedOverrides = {}) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& [path, bytes] : contents) {
            // On a second call contents already holds index.json, which must not be listed among
            // the coded files.
            if (!path.ends_with(".coded")) continue;
            const auto override = decodedOverrides.find(path);
            const std::string name = path.substr(path.rfind('/') + 1);
            // The suffix is six characters, so experts.bin.coded gives experts.bin. The transport
            // fields describe the file as stored and decoded_sha256 what it has to decode to; an
            // override changes only the latter.
            files.push_back(
                {{"path", path},
                 {"decoded_file", name.substr(0, name.size() - 6)},
                 {"decoded_bytes", 1},
                 {"decoded_sha256", override != decodedOverrides.end() ? override->second : decodedDigests.at(path)},
                 {"transport_bytes", bytes.size()},
                 {"transport_sha256", HubStandIn::sha256Hex(bytes)}});
        }
        const nlohmann::json index{{"format_version", 2},
                                   {"coding",
                                    {{"codec", "zstd-frames"},
                                     {"magic", "CRVNCOD1"},
                                     {"version", 1},
                                     {"chunk_bytes", 131072},
                                     {"alignment", 16384}}},
                                   {"coded_files", files}};
        // Stored before the loop below, so that the hub publishes and catalog() counts the very
        // bytes written to disk.
        contents["index.json"] = index.dump();
        std::ofstream(folder + "/index.json", std::ios::binary | std::ios::trunc) << contents["index.json"];
        std::vector<StandInFile> published;
        for (const auto& [path, bytes] : contents) {
            // Payloads go up as LFS files and the index as a git file, the same split by suffix
            // that catalog() uses for payload and metadata.
            published.push_back(path.ends_with(".coded") ? StandInFile::lfs(path, bytes)
                                                         : StandInFile::git(path, bytes));
        }
        hub.addRepository({kCodedPassRepository, kCodedPassRevision, published});
    }

    ModelCatalogSnapshot catalog(ArtifactLayout layout = ArtifactLayout::k3FlagshipLayerStreamsCoded) const {
        ModelDescriptor d;
        d.id = kCodedPassModel;
        d.displayName = "Coded Model";
        d.layout = layout;
        d.source = ModelSource::huggingFaceRepo({kCodedPassRepository, kCodedPassRevision});
        // Gives 2 payload files and 1 metadata file here. Sizes are summed at call time, so a
        // republished index of another length still agrees with the catalog.
        for (const auto& [path, bytes] : contents) {
            const bool payload = path.ends_with(".coded");
            (payload ? d.payloadFileCount : d.metadataFileCount) += 1;
            (payload ? d.payloadBytes : d.metadataBytes) += bytes.size();
        }
        ModelCatalogSnapshot snapshot;
        snapshot.models.push_back(d);
        return snapshot;
    }

    std::unique_ptr<ArtifactVerifier> verifier(ArtifactLayout layout = ArtifactLayout::k3FlagshipLayerStreamsCoded) {
        auto tree = std::make_shared<HuggingFaceTreeClient>(std::make_shared<URLSessionTransport>(), hub.baseURL());
        return std::make_unique<ArtifactVerifier>(tree, catalog(layout), ledger, nullptr,
                                                  std::make_shared<ArtifactVerificationPassCoordinator>(),
                                                  testing_support::testVolumeHooks(probes));
    }

    ArtifactVerificationTarget target() const {
        ArtifactIndexIdentity index;
        // Equal to the format_version that publish() writes into the index.
        index.codedFormatVersion = 2;
        return {folder, index, kCodedPassModel};
    }

    VerificationReport fullPass() {
        return verifier()->verify(target(), ArtifactVerificationRequest::full(),
                                  ArtifactVerificationResumption::fromScratch);
    }
};

TEST_F(CodedPass, EveryCodedPayloadDecodedAndCheckedGivesAFullVerification) {
    const auto report = fullPass();
    EXPECT_TRUE(report.isClean());
    // The two payloads and index.json.
    EXPECT_EQ(report.ok.size(), 3u);
    EXPECT_EQ(ledger->records.at(folder).state, ArtifactVerification::fullyVerified);
}

TEST_F(CodedPass, APayloadThatDecodesToOtherBytesIsUnreadableWithItsDigests) {
    const std::string wrong(64, '0');
    // Files and transport digests stay as they were, so the stored bytes still match and the
    // mismatch shows only after decoding.
    publish({{"layers/1/experts.bin.coded", wrong}});
    const auto report = fullPass();
    ASSERT_EQ(report.unreadable.size(), 1u);
    EXPECT_EQ(report.unreadable.at("layers/1/experts.bin.coded"), "decodes to SHA-256 " +
                                                                      decodedDigests.at("layers/1/experts.bin.coded") +
                                                                      ", the uncoded file's digest is " + wrong);
    // A run that finds a bad file still leaves a record, unlike a refused run, which leaves none.
    EXPECT_EQ(ledger->records.at(folder).state, ArtifactVerification::unverified);
}

TEST_F(CodedPass, StoredBytesChangedOnDiskAreAWrongDigest) {
    const std::string path = "layers/0/experts.bin.coded";
    std::string changed = contents.at(path);
    // XOR with a non-zero mask always changes the byte and the length stays the same, so the
    // digest alone gives the change away. The hub goes on publishing the digest of the old bytes.
    changed[changed.size() - 1] = static_cast<char>(changed.back() ^ 0x5a);
    std::ofstream(folder + "/" + path, std::ios::binary | std::ios::trunc) << changed;
    const auto report = fullPass();
    ASSERT_EQ(report.wrongDigest.size(), 1u);
    EXPECT_EQ(report.wrongDigest[0].path, path);
    EXPECT_EQ(report.wrongDigest[0].found, HubStandIn::sha256Hex(changed));
    // The file is reported once, as a wrong digest, and not a second time as a payload that fails
    // to decode.
    EXPECT_TRUE(report.unreadable.empty());
}

TEST_F(CodedPass, AnIndexThatIsNotThePublishedOneMakesTheTableUnusable) {
    // A trailing space leaves the JSON just as parseable, but the file is one byte longer than the
    // published one; contents is not updated, so it still gives the published size.
    std::ofstream(folder + "/index.json", std::ios::binary | std::ios::app) << " ";
    try {
        fullPass();
        FAIL() << "a changed index was used";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "verification refused because coded-model's coded index cannot be used: index.json is " +
                      std::to_string(contents.at("index.json").size() + 1) + " B on disk, the tree publishes " +
                      std::to_string(contents.at("index.json").size()) + " B");
    }
    EXPECT_TRUE(ledger->records.empty());
}

TEST_F(CodedPass, ACodedArtifactAgainstAnUncodedEntryIsRefusedBeforeTheHub) {
    // Empties the log so that the final check speaks for this verify call alone.
    hub.clearRequests();
    EXPECT_THROW(
        verifier(ArtifactLayout::unrecognized)
            ->verify(target(), ArtifactVerificationRequest::full(), ArtifactVerificationResumption::fromScratch),
        Error);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace corvane
