/*
 * Prepares a generated model folder as a sample and reads such a folder back. Writing runs in a
 * fixed order: check that the folder loads, add the tokenizer and licence, count the files into
 * index.json, then digest the files and save the record. Each step covers what the earlier ones
 * wrote, so moving one would leave files uncounted or unrecorded. Reading accepts a record only if
 * its revision follows from its own file list and the files on disk have the recorded sizes.
 * UnpublishedCodedK3Tree::treeIdentity ties the two sides together, since both derive the revision
 * with it.
 */
#include "app/sample/SampleModelFolder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "hub/digests/FileDigestComputer.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/EntryKind.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "run-control/runtimes/K3ProductTokenizer.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "verification/unpublished/UnpublishedCodedK3Tree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr FileReadCap sampleRankFileCap{"tokenizer file", K3ProductTokenizer::rankFileReadLimit};
// 16 shifted left by 20 is 16,777,216 bytes, or 16 MiB.
constexpr FileReadCap sampleRecordCap{"sample model record", 16ull << 20};
// The upstream repository and revision the sample's index names as its source (the revision is
// a fixed stand-in: the weights are seeded, not taken from any upstream commit).
constexpr const char* sampleSourceRevision = "5a3b1e0000000000000000000000000000000001";
constexpr const char* sampleLicenseText =
    "Seeded random weights generated for testing Corvane. They encode no trained model and carry no "
    "license restrictions.\n";

// Regular files below `root` by repository path, hidden names and links left out, sorted.
std::vector<std::pair<std::string, std::uint64_t>> sampleArtifactFiles(const fs::path& root) {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (auto walk = fs::recursive_directory_iterator(root); walk != fs::recursive_directory_iterator(); ++walk) {
        if (walk->path().filename().string().starts_with('.')) {
            // Skipping the entry alone would still let the walk enter a hidden folder, so its
            // descent is cancelled too; a file such as .cache/part.bin is then never met.
            walk.disable_recursion_pending();
            continue;
        }
        struct stat facts {};
        // lstat describes a link itself, not its target, so a link to a regular file fails the
        // S_ISREG test below and stays out of the list.
        if (::lstat(walk->path().c_str(), &facts) != 0) throw FileError::fromErrno("lstat", walk->path(), errno);
        if (!S_ISREG(facts.st_mode)) continue;
        files.emplace_back(fs::relative(walk->path(), root).generic_string(),
                           static_cast<std::uint64_t>(facts.st_size));
    }
    // Directory order is unspecified, so sorting by path gives the same files the same list on
    // each run.
    std::sort(files.begin(), files.end());
    return files;
}

// A file the sample needs: a regular file in place, never a link, FIFO or device standing in for one.
void requireSampleFile(const fs::path& path, const std::string& folder) {
    // A returned reason means the path is not acceptable, and it becomes part of the message; no
    // value means the file is in place.
    if (const auto reason = notARegularFileReason(path.string())) {
        throw SampleModelError(folder + " is not a generated Kimi K3 checkpoint with its plain artifact: " +
                               path.string() + " " + *reason + "; the sample model needs a regular file there");
    }
}

// Runs `load` and turns its failure into a refusal naming `what`.
template <class Load>
auto loadedOrRefused(const std::string& what, Load load) {
    try {
        // A SampleModelError already says what is wrong in its own words, so it passes through
        // unchanged. Other exceptions get the file's name put in front, as in "config.json does
        // not load: ...".
        return load();
    } catch (const SampleModelError&) {
        throw;
    } catch (const std::exception& error) {
        throw SampleModelError(what + " does not load: " + error.what());
    }
}

// The ordered JSON type keeps the keys in the order written here, where the plain one would sort
// them. The tokenizer's size and digest are taken from the text passed in, so the caller has to
// hand over the same bytes it stores as tiktoken.model.
std::string sampleIndexText(const std::string& rankFileText, std::uint64_t payloadFiles, std::uint64_t payloadBytes) {
    const std::string source(K3ProductTokenizer::sourceRepository);
    const nlohmann::ordered_json index{
        {"source_repo", source},
        {"source_revision", sampleSourceRevision},
        {"format", "quantized_tile_container"},
        {"relationship", "byte_preserving_repack"},
        {"files", payloadFiles},
        {"bytes", payloadBytes},
        {"tokenizer",
         {{"file", "tiktoken.model"},
          {"bytes", rankFileText.size()},
          {"sha256", sha256Hex(std::string_view(rankFileText))},
          {"source_repo", source},
          {"source_revision", sampleSourceRevision},
          {"license", "LICENSE"}}},
    };
    return index.dump(2) + "\n";
}

}  // namespace

// Loads the pieces and discards the results; only the absence of an exception matters. The three
// presence checks come first because they are cheap and name the missing file directly. The config
// is loaded before the layers and the final vectors because both of those reads take values from
// it.
void checkSampleModelLoads(const std::string& folder) {
    const fs::path root(folder);
    const fs::path artifact = root / sampleModelArtifactFolder;
    requireSampleFile(root / "tiktoken.model", folder);
    requireSampleFile(artifact / "config.json", folder);
    requireSampleFile(artifact / "global" / "final.bin", folder);

    const TinyK3Config config = loadedOrRefused((artifact / "config.json").string(),
                                                [&] { return TinyK3Config::fromDirectory(artifact.string()); });
    loadedOrRefused((root / "tiktoken.model").string(), [&] {
        const TikTokenVocabulary vocabulary(readWholeFile((root / "tiktoken.model").string(), sampleRankFileCap));
        // A vocabulary can be constructed and still be of no use, so an empty one, or one without
        // a working splitter, is refused here.
        if (vocabulary.baseTokenCount() <= 0)
            throw SampleModelError((root / "tiktoken.model").string() + " holds no ranks");
        if (!vocabulary.isSplitterAvailable())
            throw SampleModelError((root / "tiktoken.model").string() + " cannot split text");
        return 0;
    });
    // Every layer's manifest and tile headers, read as the runner's admission reads them; the
    // manifests it writes go to a scratch folder.
    loadedOrRefused(artifact.string() + "'s layers", [&] {
        const TemporaryFolder scratch("corvane-sample-check-");
        return PublishedArtifactLayout::validate(artifact.string(), scratch.path() + "/manifests", config,
                                                 PublishedArtifactLayout::BlobReference::artifactReference,
                                                 std::nullopt);
    });
    loadedOrRefused((artifact / "global" / "final.bin").string(), [&] {
        return ArtifactWeightSource::readFinalVectors((artifact / "global" / "final.bin").string(), config.hiddenSize,
                                                      {}, {}, nullptr);
    });
}

SampleModelRecord writeSampleModelFiles(const std::string& folder, const SampleModelLoadCheck& check) {
    const fs::path root(folder);
    const fs::path artifact = root / sampleModelArtifactFolder;
    // The same three checks may run again inside `check`, but that is the caller's function, so
    // this method makes sure for itself of the files it relies on.
    requireSampleFile(root / "tiktoken.model", folder);
    requireSampleFile(artifact / "config.json", folder);
    requireSampleFile(artifact / "global" / "final.bin", folder);
    // Nothing is written for a folder that would not load: the record claims a runnable model.
    check(folder);

    const std::string rankFile = readWholeFile((root / "tiktoken.model").string(), sampleRankFileCap);
    // The tokenizer is copied from the sample's folder into the artifact. This and the licence
    // must be in place before the count below, which includes both.
    writeFileAtomically((artifact / "tiktoken.model").string(), std::string_view(rankFile));
    writeFileAtomically((artifact / "LICENSE").string(), std::string_view(sampleLicenseText));
    std::uint64_t payloadFiles = 0;
    std::uint64_t payloadBytes = 0;
    for (const auto& [path, size] : sampleArtifactFiles(artifact)) {
        // The index cannot count itself, since its size depends on the totals it states. Skipping
        // one left by an earlier run also keeps a second run's totals equal to the first's: files
        // of 10, 20 and 30 bytes give 3 files and 60 bytes both times.
        if (path == "index.json") continue;
        ++payloadFiles;
        payloadBytes += size;
    }
    // Written before the artifact is recorded, so that the record lists index.json with its final
    // size and digest.
    writeFileAtomically((artifact / "index.json").string(),
                        std::string_view(sampleIndexText(rankFile, payloadFiles, payloadBytes)));

    const SampleModelRecord record =
        recordSampleArtifact(folder, ModelID::kimiK3, std::string(sampleModelArtifactFolder),
                             std::string(K3ProductTokenizer::rawRepository));
    // Comes last, so a failure in an earlier step throws before a new record is saved.
    writeSampleModelRecord(folder, record);
    return record;
}

// Walks the artifact and hashes each listed file. An empty `artifact` means the folder itself is
// the root, and only then can the record file turn up among the files.
SampleModelRecord recordSampleArtifact(const std::string& folder, const ModelID& model, const std::string& artifact,
                                       const std::string& repository) {
    const fs::path root = artifact.empty() ? fs::path(folder) : fs::path(folder) / artifact;
    SampleModelRecord record;
    record.model = model;
    record.artifact = artifact;
    for (const auto& [path, size] : sampleArtifactFiles(root)) {
        // The record is not a file of the copy it describes.
        if (artifact.empty() && path == sampleModelRecordFileName) continue;
        // The path alone decides the kind of file, and the kind decides the digest: SHA-256 for
        // payload files and the git blob SHA-1 for the rest, the two forms a hub tree uses for
        // large and ordinary files.
        const bool payload = RepoFile::isPayloadPath(path);
        const std::string file = (root / path).string();
        record.files.push_back({path, size,
                                payload ? FileDigest::sha256(FileDigestComputer::sha256Hex(file, {}))
                                        : FileDigest::gitBlobSHA1(FileDigestComputer::gitBlobSHA1Hex(file, {})),
                                payload});
    }
    // The revision is computed from the finished list, so it must follow the loop;
    // readSampleModelRecord repeats the computation and compares.
    record.repository = {repository, UnpublishedCodedK3Tree::treeIdentity(record.files)};
    return record;
}

void writeSampleModelRecord(const std::string& folder, const SampleModelRecord& record) {
    nlohmann::json files = nlohmann::json::array();
    for (const RepoFile& file : record.files) files.push_back(file);
    nlohmann::json document{{"repository", record.repository}, {"files", files}};
    // The K3 sample's record keeps the shape it always had.
    if (record.model != ModelID::kimiK3) document["model"] = record.model;
    // Left out when it equals sampleModelArtifactFolder. The reader then keeps whatever value
    // SampleModelRecord starts with, so that starting value has to be the same folder; the model
    // key above depends on its own default in the same way.
    if (record.artifact != sampleModelArtifactFolder) document["artifact"] = record.artifact;
    writeFileAtomically((fs::path(folder) / sampleModelRecordFileName).string(),
                        std::string_view(document.dump(1) + "\n"));
}

// Checks run from the outside in: the folder, the record file, its JSON, its agreement with
// itself, and then each file on disk. The first failure throws, so a returned record has passed
// them all.
SampleModelRecord readSampleModelRecord(const std::string& folder) {
    const fs::path root(folder);
    const std::string recordPath = (root / sampleModelRecordFileName).string();
    if (!fs::is_directory(root)) throw SampleModelError(folder + " is not a folder");
    if (!fs::exists(recordPath)) {
        throw SampleModelError(folder + " is not a sample model folder: it has no " +
                               std::string(sampleModelRecordFileName));
    }
    SampleModelRecord record;
    try {
        const StrictReader reader = StrictReader::parse(readWholeFile(recordPath, sampleRecordCap));
        // Both keys are optional because the writer omits them for default values; the repository
        // and file list are required.
        if (const auto model = reader.optionalMember("model")) record.model = ModelID::decode(*model);
        if (const auto artifact = reader.optionalString("artifact")) record.artifact = *artifact;
        record.repository = HuggingFaceRepoRef::decode(reader.member("repository"));
        for (const StrictReader& file : reader.member("files").elements())
            record.files.push_back(RepoFile::decode(file));
    } catch (const std::exception& error) {
        throw SampleModelError(recordPath + " cannot be read: " + error.what());
    }
    // Without this an empty list would pass the loop below untested.
    if (record.files.empty()) throw SampleModelError(recordPath + " lists no files");
    // A Kimi K3 record must name the one expected repository, while another model's may name any
    // that is not empty. For both, the revision must be the one its file list produces, so a list
    // edited without its revision is refused.
    if ((record.model == ModelID::kimiK3 && record.repository.repoID != K3ProductTokenizer::rawRepository) ||
        record.repository.repoID.empty() ||
        record.repository.revision != UnpublishedCodedK3Tree::treeIdentity(record.files)) {
        throw SampleModelError(recordPath + " names another repository or revision than its files make");
    }
    // Runs before the join below, because joining an absolute path with fs::path's slash operator
    // discards the left side and would leave the sample's folder.
    if (!record.artifact.empty() && !isCanonicalRepositoryPath(record.artifact)) {
        throw SampleModelError(recordPath + " names the artifact folder '" + record.artifact +
                               "', which is not a folder inside the sample's");
    }
    const fs::path artifact = record.artifact.empty() ? root : root / record.artifact;
    for (const RepoFile& file : record.files) {
        if (!isCanonicalRepositoryPath(file.path)) {
            throw SampleModelError(recordPath + " lists '" + file.path + "', which is not a path inside the artifact");
        }
        const fs::path path = artifact / file.path;
        // Tested before the size, since file_size follows links and would report the target's size
        // for one.
        if (const auto reason = notARegularFileReason(path.string())) {
            throw SampleModelError(path.string() + " " + *reason + ": the sample model is damaged");
        }
        std::error_code error;
        const auto size = fs::file_size(path, error);
        if (error) throw SampleModelError(path.string() + " cannot be examined: " + error.message());
        // Only sizes are compared, so opening a sample reads no artifact file's content. A file
        // recorded at 4096 bytes that holds 4000 is refused with both numbers in the message.
        if (size != file.sizeBytes) {
            throw SampleModelError(path.string() + " holds " + std::to_string(size) + " bytes, the sample record " +
                                   std::to_string(file.sizeBytes) + ": the sample model is damaged");
        }
    }
    return record;
}

}  // namespace corvane
