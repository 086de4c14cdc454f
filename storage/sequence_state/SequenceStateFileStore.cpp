/*
 * Creates and opens a store directory, in which the manifest decides what exists: stream files are
 * found through its entries. create writes and flushes the stream files, then the manifest, and
 * ends by calling open. open reads the manifest first, opens the two files of each stream it lists
 * and rebuilds the configuration from them. writeManifest replaces the manifest through a
 * temporary file and a rename, so an interruption leaves the previous one in place. Name lookups
 * go through index_, which points into streams_.
 */
#include "storage/sequence_state/SequenceStateFileStore.hpp"

#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"
#include "storage/sequence_state/SequenceStateFileFormat.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"
#include "storage/sequence_state/SequenceStateFileStream.hpp"
#include "storage/sequence_state/SequenceStreamFileHeader.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane {

namespace format = SequenceStateFileFormat;
namespace io = sequence_file_io;

namespace {

// Writes a new file that must not exist yet, flushes it and closes it.
void createFile(const std::string& path, SequenceByteView bytes) {
    // O_EXCL joins the existence test and the creation in one step, so an existing file is left
    // untouched and the open fails. Mode 0600 gives access to the owner alone.
    io::FileDescriptor fd = io::openFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    io::writeFully(fd.get(), path, 0, bytes);
    // Flushes the contents; create makes the directory entry durable later, once for all stream
    // files.
    io::barrierFlush(fd.get(), path);
}

// The whole manifest, or malformed(path, "cannot be read: ...").
// A store's manifest lists its streams in a few kilobytes; it is read whole, at most 16 MiB.
constexpr FileReadCap manifestFileCap{"sequence state manifest", 16ull << 20};

SequenceBytes readManifestBytes(const std::string& path) {
    try {
        const std::string bytes = readWholeFile(path, manifestFileCap);
        return SequenceBytes(bytes.begin(), bytes.end());
    } catch (const FileError& error) {
        // Only FileError is translated, so that a manifest that is absent, too large or unreadable
        // is reported as malformed under its path. Other exceptions pass through.
        throw SequenceStateError::malformed(path, std::string("cannot be read: ") + error.what());
    }
}

// Creates the directory and its missing parents, and flushes the folder that holds each new
// entry so that the store's directory survives power loss with the files inside it.
void createDirectories(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> missing;
    std::error_code ignored;
    // Walks upwards until a folder exists, so `missing` lists the deepest folder first. With /data
    // present and /data/a/b wanted it holds /data/a/b, then /data/a. The absolute path makes sure
    // that each entry has a parent to flush.
    for (auto path = std::filesystem::absolute(directory).lexically_normal();
         !path.empty() && !std::filesystem::exists(path, ignored); path = path.parent_path()) {
        missing.push_back(path);
        // The root is its own parent, so the walk would not end if even the root were reported as
        // absent.
        if (path == path.parent_path()) break;
    }
    std::filesystem::create_directories(directory);
    // Goes from the outermost new folder inwards: /data is flushed for the entry a, then /data/a
    // for the entry b.
    for (auto created = missing.rbegin(); created != missing.rend(); ++created) {
        io::syncDirectory(created->parent_path().string());
    }
}

}  // namespace

// The message is fixed, so the case that stopped the commit can be told only from errorCase_.
SequenceStateFileStore::CommitFault::CommitFault(Case errorCase)
    : std::runtime_error("the commit stopped before its manifest was written"), errorCase_(errorCase) {}

// Takes over streams that are already open. Both position counters start at the committed value,
// so a store just opened has nothing uncommitted.
SequenceStateFileStore::SequenceStateFileStore(std::filesystem::path directory,
                                               SequenceStoreConfiguration configuration, std::int64_t maximumReadBytes,
                                               std::int64_t committedPositions, std::int64_t generation,
                                               std::vector<std::unique_ptr<Stream>> streams)
    : directory_(std::move(directory)),
      configuration_(std::move(configuration)),
      maximumReadBytes_(maximumReadBytes),
      positions_(committedPositions),
      committedPositions_(committedPositions),
      generation_(generation),
      streams_(std::move(streams)) {
    // Reads the member, because the parameter `streams` has been moved from. The index stores
    // places in streams_, so that vector must not be reordered or shortened afterwards.
    for (std::size_t i = 0; i < streams_.size(); ++i) index_.emplace(streams_[i]->name(), i);
}

SequenceStateFileStore::~SequenceStateFileStore() { close(); }

// Writes no manifest itself, so closing is not a commit.
void SequenceStateFileStore::close() noexcept {
    for (auto& stream : streams_) stream->close();
}

std::unique_ptr<SequenceStateFileStore> SequenceStateFileStore::create(const std::filesystem::path& directory,
                                                                       const SequenceStoreConfiguration& configuration,
                                                                       const SequenceStateRegistry& registry,
                                                                       const Options& options) {
    // Comes before any change on disk, so a configuration the registry rejects leaves no directory
    // behind.
    registry.validate(configuration);
    std::error_code ignored;
    // The manifest alone marks a store. Stream files without one pass this test, but createFile
    // then refuses to replace them.
    if (std::filesystem::exists(directory / format::manifestFileName, ignored)) {
        throw SequenceStateError::invalidOperation(directory.string() + " already holds a sequence-state store");
    }
    createDirectories(directory);

    SequenceStateManifest manifest;
    manifest.format = format::manifestFormat;
    manifest.formatVersion = format::version;
    manifest.generation = 0;
    manifest.committedPositions = 0;
    manifest.binding = configuration.binding();
    for (const auto& stream : configuration.streams()) {
        const SequenceStreamFileLayout layout(registry.encodedRecordBytes(stream), options.recordsPerBlock,
                                              options.blockAlignment);
        // A block must be readable in one piece, counted with its full stride. A stride equal to
        // the limit is accepted: 65536 passes with a limit of 65536, 65537 does not.
        if (layout.blockStride() > options.maximumReadBytes) {
            throw SequenceStateError::invalidOperation(
                "stream " + stream.name() + ": a " + std::to_string(layout.blockStride()) +
                "-byte block does not fit in one " + std::to_string(options.maximumReadBytes) + "-byte read");
        }
        const SequenceStreamFileHeader header{std::string(format::recordsFormat),
                                              format::version,
                                              stream,
                                              configuration.binding(),
                                              registry.codecDefinition(stream).isLossless,
                                              layout,
                                              std::string(format::digestAlgorithm)};
        // Encoded once and used three times: as the records file, as the input of the digests
        // header and as the hash in the manifest. All three must come from the same bytes, or the
        // files would not match each other.
        const SequenceBytes headerBytes = header.encodeHeaderBytes();
        createFile((directory / format::recordsFileName(stream.name())).string(), headerBytes);
        createFile((directory / format::digestsFileName(stream.name())).string(), format::digestsHeader(headerBytes));
        // The chain starts at the zero digest because the stream has no blocks yet.
        manifest.streams.push_back({stream.name(), 0, format::hexText(format::sha256(headerBytes)),
                                    format::hexText(format::zeroDigest), std::nullopt});
    }
    // The stream files' entries are durable before a manifest names them.
    io::syncDirectory(directory.string());
    // Comes last, since the directory counts as a store from this point on. A failure before it
    // leaves stream files but no manifest.
    writeManifest(manifest, directory);
    // Going through open puts a new store through the same checks as an existing one and leaves
    // its construction in one place.
    return open(directory, registry, configuration.binding(), options.maximumReadBytes);
}

std::unique_ptr<SequenceStateFileStore> SequenceStateFileStore::open(
    const std::filesystem::path& directory, const SequenceStateRegistry& registry,
    const std::optional<SequenceBinding>& expectedBinding, std::int64_t maximumReadBytes) {
    const std::string manifestPath = (directory / format::manifestFileName).string();
    const auto manifest = SequenceStateManifest::parse(readManifestBytes(manifestPath), manifestPath);
    // Compared before any stream file is opened, so a store with another binding fails early.
    // Without an expected binding the one in the manifest is accepted.
    if (expectedBinding) checkBinding(manifest.binding, *expectedBinding);

    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<SequenceStreamDescriptor> descriptors;
    for (const auto& entry : manifest.streams) {
        std::string recordsPath = (directory / format::recordsFileName(entry.name)).string();
        std::string digestsPath = (directory / format::digestsFileName(entry.name)).string();
        // Held in an owner at once: if the digests file cannot be opened, the records file is
        // closed again.
        io::FileDescriptor recordsFD = io::openFile(recordsPath, O_RDWR);
        io::FileDescriptor digestsFD = io::openFile(digestsPath, O_RDWR);
        // The paths are moved only here, after both openFile calls have used them.
        streams.push_back(Stream::open(std::move(recordsFD), std::move(digestsFD), std::move(recordsPath),
                                       std::move(digestsPath), entry, manifest, registry, maximumReadBytes));
        // The configuration needs full descriptors, so they are taken from the opened streams.
        // They keep the order of the manifest, as streams_ does.
        descriptors.push_back(streams.back()->descriptor());
    }
    SequenceStoreConfiguration configuration(manifest.binding, std::move(descriptors));
    return std::unique_ptr<SequenceStateFileStore>(
        new SequenceStateFileStore(directory, std::move(configuration), maximumReadBytes, manifest.committedPositions,
                                   manifest.generation, std::move(streams)));
}

void SequenceStateFileStore::writeManifest(const SequenceStateManifest& manifest,
                                           const std::filesystem::path& directory) {
    const std::string json = manifest.canonicalJSON();
    const std::string newPath = (directory / format::newManifestFileName).string();
    const std::string path = (directory / format::manifestFileName).string();
    {
        // O_TRUNC and not O_EXCL, because an interrupted write can leave the temporary file
        // behind, and the next one must be able to reuse it. The inner scope closes the file
        // before the rename.
        io::FileDescriptor fd = io::openFile(newPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        io::writeFully(fd.get(), newPath, 0,
                       SequenceByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
        // Must precede the rename. Otherwise the new name could survive a power loss while the
        // contents behind it do not.
        io::barrierFlush(fd.get(), newPath);
    }
    // The second `path` is the one named in an error, so the caller sees the manifest and not the
    // temporary file. Until this call succeeds the previous manifest stays in force.
    io::renameFile(newPath, path, path);
    // Without this the rename may not survive power loss, and a commit reported durable would be lost.
    io::syncDirectory(directory.string());
}

void SequenceStateFileStore::checkBinding(const SequenceBinding& found, const SequenceBinding& expected) {
    // The value found goes first and the expected one second, the order that the mismatch message
    // uses.
    if (auto difference = sequenceBindingMismatch(found, expected)) throw *difference;
}

// Results follow the order of streams_, so entry i belongs to the i-th stream of the manifest.
std::vector<SequenceStateFileStore::Verification> SequenceStateFileStore::verify() const {
    std::vector<Verification> results;
    results.reserve(streams_.size());
    for (const auto& stream : streams_) results.push_back(stream->verify());
    return results;
}

SequenceStateFileStore::Stream& SequenceStateFileStore::stream(const std::string& name) {
    const auto found = index_.find(name);
    // An unknown name is a caller error and is reported, never answered with a null or a new
    // stream.
    if (found == index_.end()) throw SequenceStateError::invalidOperation("the store has no stream " + name);
    return *streams_[found->second];
}

const SequenceStateFileStore::Stream& SequenceStateFileStore::stream(const std::string& name) const {
    // Shares the lookup and its error with the overload above. The cast holds only while that
    // overload changes nothing in the store.
    return const_cast<SequenceStateFileStore*>(this)->stream(name);
}

const SequenceStreamFileLayout& SequenceStateFileStore::layout(const std::string& name) const {
    return stream(name).layout();
}

// Takes generation, positions and stream entries from the caller and only the binding from the
// store. It changes no member, so a manifest for the next state can be built while the store still
// holds the current one.
SequenceStateManifest SequenceStateFileStore::manifestWith(
    std::int64_t generation, std::int64_t committedPositions,
    const std::vector<SequenceStateManifest::Stream>& streams) const {
    SequenceStateManifest manifest;
    manifest.format = format::manifestFormat;
    manifest.formatVersion = format::version;
    manifest.generation = generation;
    manifest.committedPositions = committedPositions;
    manifest.binding = configuration_.binding();
    manifest.streams = streams;
    return manifest;
}

}  // namespace corvane
