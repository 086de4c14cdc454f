/*
 * Turns a local folder holding a coded container into a sorted file list with sizes and digests,
 * plus a revision derived from that list. build parses index.json into a table, indexes the raw
 * repository's tree by path, then walks the folder and settles each file found as raw metadata,
 * locally hashed metadata or a coded payload. A second pass over the table finds payloads that are
 * recorded but absent. A file that fits no category, or contradicts the index or the raw tree,
 * ends the build with a Refusal. The revision comes last, because treeIdentity hashes the
 * finished, sorted list.
 */
#include "verification/unpublished/UnpublishedCodedK3Tree.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "verification/coded/CodedPublicationTable.hpp"
#include "verification/filesystem/BoundedFileRead.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Refusal = UnpublishedCodedK3Tree::Refusal;

constexpr std::string_view identityTag = "corvane-unpublished-coded-k3-v1\n";

struct LocalFile {
    std::string relative;
    std::uint64_t size = 0;
};

// The regular files below `root` with their repository paths, hidden names skipped, links and
// other kinds left out, in path order. Errors met while listing are passed over.
std::vector<LocalFile> regularFiles(const std::string& root) {
    std::error_code error;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
    if (error) throw Refusal(root + " cannot be listed");
    std::vector<LocalFile> files;
    // Root and entries are normalized the same way so that the prefix can be cut off as text: root
    // "/data//k3" gives the prefix "/data/k3/", and "/data//k3/a/b.bin" becomes "a/b.bin". The
    // closing slash keeps the remainder from starting with one.
    std::string standardized = fs::path(root).lexically_normal().string();
    if (!standardized.ends_with('/')) standardized += '/';
    const std::string& prefix = standardized;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) break;
        const fs::path& path = walk->path();
        if (path.filename().string().starts_with('.')) {
            // Skipping the entry alone would still let the walk descend into a hidden directory,
            // so recursion is turned off for it as well.
            walk.disable_recursion_pending();
            continue;
        }
        struct stat facts {};
        // lstat reports on a link itself, not its target, so a link to a regular file fails the
        // S_ISREG test below and is left out.
        if (::lstat(path.c_str(), &facts) != 0) throw FileError::fromErrno("lstat", path.string(), errno);
        if (!S_ISREG(facts.st_mode)) continue;
        const std::string text = path.lexically_normal().string();
        if (!text.starts_with(prefix)) continue;
        files.push_back({text.substr(prefix.size()), static_cast<std::uint64_t>(std::max<off_t>(facts.st_size, 0))});
    }
    std::sort(files.begin(), files.end(),
              [](const LocalFile& a, const LocalFile& b) { return a.relative < b.relative; });
    return files;
}

// "a/b/c.bin" gives "a/b"; a name with no slash gives the empty string, which build treats as the
// root folder.
std::string directoryPart(const std::string& relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

}  // namespace

// Each file adds one tab-separated line of path, size, algorithm, digest and payload flag, so a
// change in any of them changes the identity. Lines are hashed in the order given: callers must
// sort first, or the same tree gets another revision. Digests are lower-cased so that letter case
// has no effect, and 40 digits is the length of a Git SHA-1 commit id.
std::string UnpublishedCodedK3Tree::treeIdentity(const std::vector<RepoFile>& sortedFiles) {
    std::string text(identityTag);
    for (const RepoFile& file : sortedFiles) {
        text += file.path + "\t" + std::to_string(file.sizeBytes) + "\t" +
                std::string(rawValue(file.digest.algorithm())) + "\t" + asciiLowercased(file.digest.carriedText()) +
                "\t" + (file.isPayload ? "true" : "false") + "\n";
    }
    return sha256Hex(std::string_view(text)).substr(0, 40);
}

UnpublishedCodedK3Tree::Built UnpublishedCodedK3Tree::build(const std::string& root,
                                                            const std::vector<RepoFile>& rawTree) {
    std::string index;
    try {
        index = readBoundedRegularFile(root, "index.json", maximumMetadataBytes);
    } catch (const std::exception&) {
        throw Refusal(root + " has no readable index.json");
    }
    CodedPublicationTable table;
    try {
        table = CodedPublicationTable::fromIndexJSON(index);
    } catch (const CodedPublicationTableError& error) {
        throw Refusal(std::string("index.json: ") + error.what());
    }
    std::map<std::string, const RepoFile*> raw;
    // The map points into rawTree, which outlives it. If a path is listed twice, emplace keeps the
    // first entry.
    for (const RepoFile& file : rawTree) raw.emplace(file.path, &file);

    const int folder = openRetrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw Refusal(root + " cannot be listed");
    const OwnedDescriptor rootDescriptor(folder);

    Built built;
    std::set<std::string> present;
    for (const LocalFile& local : regularFiles(root)) {
        const std::string& rel = local.relative;
        if (!isCanonicalRepositoryPath(rel)) throw Refusal("'" + rel + "' is not a canonical repository-relative path");
        const bool payload = RepoFile::isPayloadPath(rel);
        const bool coded = rel.ends_with(CodedRegionFormat::fileExtension);
        if (!coded && payload) throw Refusal(rel + " is a payload of a coded container but is not coded");
        if (!coded) {
            const auto listed = raw.find(rel);
            // The container's index.json describes coded files, so it is hashed locally even when
            // the raw repository lists a file of that name. Other metadata takes the listed size
            // and digest without opening the local copy, and so stays out of selfAttested.
            if (rel != "index.json" && listed != raw.end() && !listed->second->isPayload) {
                built.files.push_back({rel, listed->second->sizeBytes, listed->second->digest, false});
                continue;
            }
            if (local.size > maximumMetadataBytes) {
                throw Refusal(rel + " is " + std::to_string(local.size) + " B, larger than any metadata file");
            }
            const std::string bytes = readBoundedRegularFile(rootDescriptor.get(), rel, maximumMetadataBytes);
            // The size is that of the bytes just read, not the one from the listing, so size and
            // digest describe the same content.
            built.files.push_back({rel, bytes.size(), FileDigest::gitBlobSHA1(gitBlobSHA1Hex(bytes)), false});
            built.selfAttested.push_back(rel);
            continue;
        }
        const auto entry = table.entries.find(rel);
        if (!payload || entry == table.entries.end()) {
            throw Refusal(rel + " is on disk but index.json records no digests for it");
        }
        const CodedPublicationTable::Entry& record = entry->second;
        if (record.transportBytes != local.size) {
            throw Refusal(rel + " is " + std::to_string(local.size) + " B on disk, index.json records " +
                          std::to_string(record.transportBytes));
        }
        const std::string directory = directoryPart(rel);
        // The recorded decoded name is relative to the coded file's own directory: a file in
        // "layers" with decodedFile "x.bin" is looked up as "layers/x.bin".
        const std::string decodedPath = directory.empty() ? record.decodedFile : directory + "/" + record.decodedFile;
        const auto decoded = raw.find(decodedPath);
        if (decoded == raw.end()) {
            throw Refusal(rel + " decodes to " + decodedPath + ", which the raw publication does not list");
        }
        const RepoFile& rawFile = *decoded->second;
        const std::string decodedDigest = hexString(record.decodedSHA256);
        // Algorithm, digest and size must all agree with the raw listing. This ties the coded file
        // to published content through recorded values alone, with no decoding.
        if (rawFile.digest.algorithm() != DigestAlgorithm::sha256 ||
            asciiLowercased(rawFile.digest.carriedText()) != decodedDigest ||
            rawFile.sizeBytes != record.decodedBytes) {
            throw Refusal(rel + " records a decoded file of " + std::to_string(record.decodedBytes) +
                          " B with SHA-256 " + decodedDigest + "; the raw publication lists " + decodedPath + " as " +
                          std::to_string(rawFile.sizeBytes) + " B, " + asciiLowercased(rawFile.digest.carriedText()));
        }
        present.insert(rel);
        // The transport digest is copied from index.json, not computed here; only the size was
        // compared with the disk.
        built.files.push_back({rel, local.size, FileDigest::sha256(hexString(record.transportSHA256)), true});
    }
    // The loop above proved that each coded file on disk has a table entry; this proves the
    // reverse. Hidden files and links were never listed, so an entry naming one is refused as
    // well.
    for (const auto& [path, entry] : table.entries) {
        if (!present.contains(path)) throw Refusal("index.json records " + path + ", which is not on disk");
    }
    std::sort(built.files.begin(), built.files.end(),
              [](const RepoFile& a, const RepoFile& b) { return a.path < b.path; });
    std::sort(built.selfAttested.begin(), built.selfAttested.end());
    built.repository = {std::string(PreparedCatalogEntries::unpublishedCodedKimiK3Repository),
                        treeIdentity(built.files)};
    return built;
}

}  // namespace corvane
