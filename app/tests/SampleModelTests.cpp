// The sample model's folder record, catalog entry and tree transport over a small stand-in
// checkpoint folder (the files' contents do not matter here, only their names, sizes and digests):
// the written record lists every artifact file with the right digest kind and reads back equal; a
// record that is missing, garbled, unsafe or out of step with the files is refused in words; the
// catalog entry totals the files; the transport answers the sample's tree and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/sample/SampleModel.hpp"
#include "app/sample/SampleModelTreeTransport.hpp"
#include "catalog/snapshot/BundledCatalog.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictReader.hpp"
#include "run-control/runtimes/K3ProductTokenizer.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"
#include "verification/unpublished/UnpublishedCodedK3Tree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Parent folders are made as needed, so the fixture can write nested files in any order. An
// existing file is replaced whole, which the cases that shorten or garble a file rely on.
void sampleTestWrite(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Stream buffer iterators copy every byte, white space included, so sizes and digests computed
// from the result match the file. A file that cannot be opened reads as an empty string.
std::string sampleTestRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A checkpoint folder shaped like k3-tiny-generate's: the rank file beside the artifact, whose
// configuration, layer manifest, layer payload and globals are small texts.
struct SampleTestFolder {
    // folder is built from root, so root has to be declared first.
    TemporaryFolder root{"corvane-app-sample-"};
    fs::path folder = fs::path(root.path()) / "k3-chat";

    SampleTestFolder() {
        sampleTestWrite(folder / "tiktoken.model", "YQ== 0\nYg== 1\n");
        // This file lies beside the artifact and must not appear in the record. It also gives the
        // case with a path outside the artifact a real file to point at.
        sampleTestWrite(folder / "generator.json", "{}");
        sampleTestWrite(folder / "artifact" / "config.json", "{\"model_type\": \"kimi_k3\"}");
        sampleTestWrite(folder / "artifact" / "layer00" / "manifest.json", "{}");
        // The two payload sizes, 3000 and 5000, are what the later totals are worked from: 8000
        // bytes together, the largest file 5000.
        sampleTestWrite(folder / "artifact" / "layer00" / "layer00-deterministic.bin", std::string(3000, 'd'));
        sampleTestWrite(folder / "artifact" / "global" / "final.bin", std::string(5000, 'f'));
    }
    fs::path record() const { return folder / sampleModelRecordFileName; }
};

// The stand-in's contents are no model: these tests are about the record alone, so the check that
// the folder loads is left out (SampleModelLoadChecks runs it over a generated checkpoint).
SampleModelRecord writeStandInFiles(const fs::path& folder) {
    // The second argument replaces the load check with one that accepts any folder.
    return writeSampleModelFiles(folder.string(), [](const std::string&) {});
}

TEST(SampleModelFolder, TheRecordListsEveryArtifactFileAndReadsBackEqual) {
    SampleTestFolder sample;
    const SampleModelRecord written = writeStandInFiles(sample.folder);

    std::vector<std::string> paths;
    for (const RepoFile& file : written.files) paths.push_back(file.path);
    // The order is by bytes of the path, so the capital L of LICENSE comes before the lower-case
    // names. LICENSE, index.json and the artifact's tiktoken.model were not made by the fixture;
    // writing the sample adds them.
    EXPECT_EQ(paths, (std::vector<std::string>{"LICENSE", "config.json", "global/final.bin", "index.json",
                                               "layer00/layer00-deterministic.bin", "layer00/manifest.json",
                                               "tiktoken.model"}));
    for (const RepoFile& file : written.files) {
        // Recorded paths are relative to the artifact folder, not to the sample folder above it.
        // Size and digest are computed again here from the bytes on disk.
        const std::string bytes = sampleTestRead(sample.folder / "artifact" / file.path);
        EXPECT_EQ(file.sizeBytes, bytes.size()) << file.path;
        EXPECT_EQ(file.isPayload, RepoFile::isPayloadPath(file.path)) << file.path;
        // Payloads carry SHA-256 as the hub's LFS records do; metadata the git blob SHA-1.
        EXPECT_EQ(file.digest, file.isPayload ? FileDigest::sha256(sha256Hex(std::string_view(bytes)))
                                              : FileDigest::gitBlobSHA1(gitBlobSHA1Hex(std::string_view(bytes))))
            << file.path;
    }
    EXPECT_EQ(written.repository.repoID, K3ProductTokenizer::rawRepository);
    // The revision is derived from the listed files, so a record whose list is changed without
    // restating it no longer agrees with itself. The refusal cases below depend on this.
    EXPECT_EQ(written.repository.revision, UnpublishedCodedK3Tree::treeIdentity(written.files));
    EXPECT_EQ(sampleTestRead(sample.folder / "artifact" / "tiktoken.model"),
              sampleTestRead(sample.folder / "tiktoken.model"));

    // The index is one the K3 runtime accepts, publishing the rank file as it is.
    const ArtifactIndexIdentity index =
        ArtifactIndexIdentity::parse(sampleTestRead(sample.folder / "artifact" / "index.json"));
    EXPECT_TRUE(isCompatibleK3Index(index, false));
    ASSERT_TRUE(index.tokenizer);
    // The index names the tokenizer by the digest of the rank file beside the artifact, so the
    // copy inside must have the same bytes, as checked above.
    EXPECT_EQ(index.tokenizer->sha256, sha256Hex(std::string_view(sampleTestRead(sample.folder / "tiktoken.model"))));

    EXPECT_EQ(readSampleModelRecord(sample.folder.string()), written);
    // Writing again over a finished sample gives the same record.
    EXPECT_EQ(writeStandInFiles(sample.folder), written);
}

TEST(SampleModelFolder, AFolderWithoutTheGeneratedArtifactIsRefused) {
    SampleTestFolder sample;
    fs::remove(sample.folder / "artifact" / "global" / "final.bin");
    try {
        writeStandInFiles(sample.folder);
        FAIL() << "written";
    } catch (const SampleModelError& error) {
        EXPECT_NE(std::string(error.what()).find("global/final.bin is missing"), std::string::npos) << error.what();
    }
}

// One change to a finished sample, and a piece of the message that opening it must then give.
struct SampleRecordCase {
    const char* name;
    std::function<void(const SampleTestFolder&)> change;
    const char* expected;
};

class SampleModelRecordRefusal : public ::testing::TestWithParam<SampleRecordCase> {};

// Replaces the record's text after `edit` changed its JSON.
void sampleTestEditRecord(const SampleTestFolder& sample, const std::function<void(nlohmann::json&)>& edit) {
    // The text is parsed, edited and written out again, so it stays well-formed JSON and a refusal
    // is about its content, not its syntax.
    nlohmann::json record = StrictReader::parse(sampleTestRead(sample.record())).json();
    edit(record);
    sampleTestWrite(sample.record(), record.dump());
}

// Lists `path` as the record's first file and restates the revision its files make.
void sampleTestListPath(const SampleTestFolder& sample, const std::string& path) {
    SampleModelRecord record;
    // Apart from its path the entry is well formed: a size, a digest of 64 hex digits and the
    // payload mark. That leaves the path as the thing to refuse.
    record.files.push_back({path, 1, FileDigest::sha256(std::string(64, 'a')), true});
    nlohmann::json files = nlohmann::json::array({record.files.front()});
    sampleTestEditRecord(sample, [&](nlohmann::json& json) {
        json["files"] = files;
        // The revision is restated for the one-file list. Without this the record would also
        // disagree with its own files, and that refusal could hide the one about the path.
        json["repository"]["revision"] = UnpublishedCodedK3Tree::treeIdentity(record.files);
    });
}

TEST_P(SampleModelRecordRefusal, NamesWhatIsWrong) {
    SampleTestFolder sample;
    // A complete sample is written first, so the change made next is the only thing wrong when the
    // folder is opened.
    writeStandInFiles(sample.folder);
    GetParam().change(sample);
    try {
        SampleModel::open(sample.folder.string());
        FAIL() << "opened";
    } catch (const SampleModelError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().expected), std::string::npos) << error.what();
    }
}

// The rows go from the record itself (absent, not JSON, a missing field, contradicting values) to
// the files it describes. The last two leave the record alone and change the artifact: writing
// "short" over final.bin leaves 5 bytes where the record says 5000, and the size alone is enough
// for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Records, SampleModelRecordRefusal,
    ::testing::Values(
        SampleRecordCase{"NoRecord", [](const SampleTestFolder& s) { fs::remove(s.record()); },
                         "is not a sample model folder: it has no sample-model.json"},
        SampleRecordCase{"NotJSON", [](const SampleTestFolder& s) { sampleTestWrite(s.record(), "{\"files\": ["); },
                         "sample-model.json cannot be read"},
        SampleRecordCase{"FileWithoutDigest",
                         [](const SampleTestFolder& s) {
                             // The message has to give the JSON path of the missing field, here
                             // the digest of the first file.
                             sampleTestEditRecord(s, [](nlohmann::json& json) { json["files"][0].erase("digest"); });
                         },
                         "$.files[0].digest"},
        SampleRecordCase{"NoFiles",
                         [](const SampleTestFolder& s) {
                             sampleTestEditRecord(
                                 s, [](nlohmann::json& json) { json["files"] = nlohmann::json::array(); });
                         },
                         "lists no files"},
        SampleRecordCase{"AnotherRepository",
                         [](const SampleTestFolder& s) {
                             // Only the repository name changes; the files and their revision
                             // still agree, so the name is checked on its own account.
                             sampleTestEditRecord(
                                 s, [](nlohmann::json& json) { json["repository"]["repoID"] = "someone/Other"; });
                         },
                         "names another repository or revision than its files make"},
        SampleRecordCase{"StaleRevision",
                         [](const SampleTestFolder& s) {
                             // The reverse of the case above: the repository name stays right and
                             // the revision is not the one the files make.
                             sampleTestEditRecord(s, [](nlohmann::json& json) {
                                 json["repository"]["revision"] = std::string(40, '0');
                             });
                         },
                         "names another repository or revision than its files make"},
        SampleRecordCase{"PathOutsideTheArtifact",
                         [](const SampleTestFolder& s) { sampleTestListPath(s, "../generator.json"); },
                         "lists '../generator.json', which is not a path inside the artifact"},
        SampleRecordCase{
            "MissingFile",
            [](const SampleTestFolder& s) { fs::remove(s.folder / "artifact" / "layer00" / "manifest.json"); },
            "layer00/manifest.json is missing: the sample model is damaged"},
        SampleRecordCase{
            "FileOfAnotherSize",
            [](const SampleTestFolder& s) { sampleTestWrite(s.folder / "artifact" / "global" / "final.bin", "short"); },
            "final.bin holds 5 bytes, the sample record 5000: the sample model is damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleModel, TheCatalogsKimiK3EntryDescribesTheArtifact) {
    SampleTestFolder sample;
    writeStandInFiles(sample.folder);
    // The extra "." and empty part make a path ending in "/./", which names the same folder.
    // Opening has to reduce it, so that one folder is not known by two paths.
    const SampleModel model = SampleModel::open((sample.folder / "." / "").string());
    EXPECT_EQ(model.folder, sample.folder.string()) << "made absolute and normal";

    const ModelDescriptor descriptor = model.descriptor();
    EXPECT_EQ(descriptor.source.repoRef(), model.record.repository);
    // Payloads: the layer's blob and the globals; every other file is metadata.
    EXPECT_EQ(descriptor.payloadFileCount, 2);
    // 3000 bytes of layer data and 5000 of globals.
    EXPECT_EQ(descriptor.payloadBytes, 8000u);
    // LICENSE, config.json, index.json, layer00/manifest.json and tiktoken.model; with the two
    // payloads that makes the seven files of the record.
    EXPECT_EQ(descriptor.metadataFileCount, 5);
    EXPECT_EQ(descriptor.largestFileBytes, 5000u);
    EXPECT_FALSE(descriptor.minimumBudgetBytes);
    EXPECT_FALSE(descriptor.licenseAcknowledgementRequired);

    const ModelCatalogSnapshot catalog = model.catalog();
    EXPECT_EQ(catalog.descriptor(ModelID::kimiK3), descriptor);
    for (const ModelDescriptor& other : bundledCatalogSnapshot().models) {
        // The sample replaces the entry of its own model. Other bundled entries are compared only
        // when they name a repository with a revision; nothing is claimed here about the rest.
        if (other.id != ModelID::kimiK3 && other.source.repoRef() && !other.source.repoRef()->revision.empty()) {
            EXPECT_EQ(catalog.descriptor(other.id), other) << other.id.rawValue;
        }
    }
}

// A request path and the status it must get. REVISION in a path stands for the sample's own
// revision, which is not known until the test has written a record.
struct SampleTransportCase {
    const char* name;
    std::string path;  // below https://huggingface.co
    std::int64_t status;
};

class SampleModelTransport : public ::testing::TestWithParam<SampleTransportCase> {};

TEST_P(SampleModelTransport, AnswersOnlyTheSamplesTree) {
    SampleTestFolder sample;
    const SampleModelRecord record = writeStandInFiles(sample.folder);
    SampleModelTreeTransport transport(record);
    std::string path = GetParam().path;
    // The 8 is the length of "REVISION". A path without the word, such as the one naming another
    // revision, is sent as it stands.
    if (const auto at = path.find("REVISION"); at != std::string::npos) path.replace(at, 8, record.repository.revision);
    const HTTPRequest request{*URL::parse("https://huggingface.co" + path), {}, std::nullopt, 60.0};
    const HTTPResponse response = transport.send(request);
    EXPECT_EQ(response.statusCode, GetParam().status);
    // A refused request is checked by its status alone; the body is read only for an answer of
    // 200.
    if (response.statusCode != 200) return;
    ASSERT_TRUE(response.body);
    const StrictReader answer = StrictReader::parse(std::string(response.body->begin(), response.body->end()));
    // The two accepted requests have answers of different shape: a tree request gives an array of
    // files, a revision request an object with the revision under "sha".
    if (path.find("/tree/") != std::string::npos) {
        // The tree has one element for each recorded file, in the record's order, so the first
        // path must agree.
        ASSERT_EQ(answer.elements().size(), record.files.size());
        EXPECT_EQ(answer.elements()[0].string("path"), record.files[0].path);
    } else {
        EXPECT_EQ(answer.string("sha"), record.repository.revision);
    }
}

// The second row changes the case of the repository name and still gets 200, so names are matched
// without regard to case. The download row asks for a file the record does list and gets 404: the
// transport answers questions about the tree but does not serve the files.
INSTANTIATE_TEST_SUITE_P(
    Requests, SampleModelTransport,
    ::testing::Values(
        SampleTransportCase{"Tree", "/api/models/selvarek/Kimi-K3-corvane/tree/REVISION?recursive=true", 200},
        SampleTransportCase{"RevisionAnyCase", "/api/models/Selvarek/kimi-k3-CORVANE/revision/REVISION", 200},
        SampleTransportCase{"AnotherRevision",
                            "/api/models/selvarek/Kimi-K3-corvane/tree/4715a509773c958e26a31f5e07dd2897f20e0400", 404},
        SampleTransportCase{"AnotherRepository", "/api/models/selvarek/DeepSeek-V4-Flash-0731-corvane/tree/REVISION",
                            404},
        SampleTransportCase{"AFileDownload", "/selvarek/Kimi-K3-corvane/resolve/REVISION/config.json", 404}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
