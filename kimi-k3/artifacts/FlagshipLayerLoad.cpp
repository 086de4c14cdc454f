/*
 * Turns a layer manifest into a FlagshipLayerStreams whose paths, shapes and sizes have been
 * checked against the files it names. loadFlagshipLayerStreams first settles whether the manifest
 * is coded, then checks the expert containers, the slot map and the deterministic stream in that
 * order, with a LoadContext carrying the path rules and decode settings through all of them. Coded
 * files are reached through a CodedRangeReader that stays with the result, uncoded ones through a
 * descriptor held just long enough to read a header or a size. loadLayerManifests repeats this for
 * a folder, then orders the layers and requires them to be all coded or all uncoded.
 */
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"

#include <algorithm>
#include <filesystem>

#include "experts/coded/CodedContainerSupport.hpp"
#include "model-config/common/ConfigText.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "storage/containers/ContainerFiles.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane {
namespace {

using Unit = FlagshipLayerStreams::DeterministicUnit;

[[noreturn]] void refuseFlagshipLayerLoad(const std::string& sentence) { throw TinyK3Error::configuration(sentence); }

// Purely textual: "out/a.json" gives "out", "a.json" gives "." and "/a.json" gives "/". The root
// case is separate because cutting at slash 0 would leave an empty folder.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What the files of one manifest have in common. resources stays null when the caller gave none;
// codedReader dereferences it, so the loader must refuse a coded manifest without resources before
// any entry is read.
struct LoadContext {
    std::string manifestPath;
    std::string folder;
    bool accessGiven = false;
    ModelFileAccess access;
    const CodedDecodeResources* resources = nullptr;
    CodedDigestPolicy digestPolicy = CodedDigestPolicy::verifyGroupDigests;

    // Folder "out" and file "a.bin" give "out/a.bin". The path rule applies only to relative names
    // without a caller's access; in the other cases the text comes back as it stands.
    std::string resolve(const std::string& file) const {
        if (accessGiven || file.starts_with('/')) return file;
        if (const auto violation = repositoryPathViolation(file))
            refuseFlagshipLayerLoad(manifestPath + " names " + file + ", which is not a plain path below its folder");
        return folder + "/" + file;
    }

    // The coded reader of a container or stream `file` that the manifest lists at `path`, checked
    // against the decoded size and digest the manifest records for it.
    std::shared_ptr<CodedRangeReader> codedReader(const char* kind, const std::string& file, const std::string& path,
                                                  CodedReadPath readPath,
                                                  const std::optional<std::uint64_t>& decodedBytes,
                                                  const std::optional<std::string>& decodedSHA256) const {
        // Both values are optional when parsed, so this is where a coded entry lacking either one
        // is refused, before they are dereferenced below.
        if (!decodedBytes || !decodedSHA256)
            refuseFlagshipLayerLoad(manifestPath + ": coded " + kind + " " + file +
                                    " records no decoded_bytes or decoded_sha256");
        if (!path.ends_with(".coded"))
            refuseFlagshipLayerLoad(path + " is listed by a coded manifest but is not a '.coded' file");
        std::shared_ptr<CodedRangeReader> reader;
        {
            // The inner block closes the descriptor as soon as the reader is built, so the
            // comparisons below run, and may refuse, with nothing open.
            const OwnedDescriptor descriptor(access.open(path));
            reader = std::make_shared<CodedRangeReader>(descriptor.get(), path, *resources, readPath, digestPolicy,
                                                        &CodedContainerSupport::sha256Digest);
        }
        if (reader->decodedBytes() != *decodedBytes)
            refuseFlagshipLayerLoad(path + " decodes to " + std::to_string(reader->decodedBytes()) +
                                    " B, its manifest records " + std::to_string(*decodedBytes) + " B");
        // This compares the digest recorded in the coded file with the one in the manifest; no
        // content is hashed at this point. Lowercasing the manifest's text makes its letter case
        // irrelevant.
        const std::string digest = CodedRangeReader::hex(reader->file().decodedSHA256);
        if (digest != asciiLowercased(*decodedSHA256))
            refuseFlagshipLayerLoad(path + " records decoded SHA-256 " + digest + ", its manifest records " +
                                    *decodedSHA256);
        return reader;
    }
};

// A coded manifest's record of what a file decodes to; absent in an uncoded one.
std::optional<std::uint64_t> optionalDecodedBytes(const StrictReader& object, bool coded) {
    return coded ? object.optionalUInt64("decoded_bytes") : std::nullopt;
}

// For an uncoded manifest the member is ignored even if present. For a coded one its absence is
// let through here and refused in codedReader, where the message can name the file.
std::optional<std::string> optionalDecodedSHA256(const StrictReader& object, bool coded) {
    if (!coded) return std::nullopt;
    const auto member = object.optionalMember("decoded_sha256");
    return member ? std::optional<std::string>(member->string()) : std::nullopt;
}

// One element of "containers" as the manifest states it. read only extracts the values; their
// ranges and their agreement with the header are checked in loadFlagshipLayerStreams. Two products
// tie them together: tile rows times tilesPerExpert is outFeaturesPerExpert, and tilesPerExpert
// times the layer's experts is tileCount.
struct ContainerEntry {
    std::string projection;
    std::string file;
    std::int64_t tilesPerExpert = 0;
    std::int64_t tileCount = 0;
    std::int64_t tileStride = 0;
    std::int64_t outFeaturesPerExpert = 0;
    std::int64_t inFeatures = 0;
    std::int64_t expertsPerTile = 0;
    std::optional<std::uint64_t> decodedBytes;
    std::optional<std::string> decodedSHA256;

    static ContainerEntry read(const StrictReader& object, bool coded) {
        ContainerEntry entry;
        entry.projection = object.string("projection");
        entry.file = object.string("file");
        entry.tilesPerExpert = object.int64("tiles_per_expert");
        entry.tileCount = object.int64("tile_count");
        entry.tileStride = object.int64("tile_stride");
        entry.outFeaturesPerExpert = object.int64("out_features_per_expert");
        entry.inFeatures = object.int64("in_features");
        entry.expertsPerTile = object.int64("experts_per_tile");
        entry.decodedBytes = optionalDecodedBytes(object, coded);
        entry.decodedSHA256 = optionalDecodedSHA256(object, coded);
        return entry;
    }
};

// The manifest's record of the deterministic stream. bytes is signed as parsed, so the loader must
// rule out a negative value before comparing it with an unsigned file size.
struct StreamEntry {
    std::string file;
    std::int64_t bytes = 0;
    std::vector<Unit> units;
    std::map<std::string, std::int64_t> bytesByRole;
    std::optional<std::uint64_t> decodedBytes;
    std::optional<std::string> decodedSHA256;

    static StreamEntry read(const StrictReader& object, bool coded) {
        StreamEntry entry;
        entry.file = object.string("file");
        entry.bytes = object.int64("bytes");
        for (const StrictReader& unit : object.member("units").elements()) entry.units.push_back(Unit::read(unit));
        for (const auto& [role, value] : object.member("bytes_by_role").members())
            entry.bytesByRole[role] = value.int64();
        entry.decodedBytes = optionalDecodedBytes(object, coded);
        entry.decodedSHA256 = optionalDecodedSHA256(object, coded);
        return entry;
    }
};

}  // namespace

FlagshipLayerStreams loadFlagshipLayerStreams(const std::string& manifestPath,
                                              const std::optional<ModelFileAccess>& fileAccess,
                                              const CodedDecodeResources* decodeResources,
                                              const TileDigestPolicy& digestPolicy) {
    LoadContext context;
    context.manifestPath = manifestPath;
    context.folder = folderOf(manifestPath);
    context.accessGiven = fileAccess.has_value();
    context.access = fileAccess ? *fileAccess : ModelFileAccess::defaultAccess();
    context.resources = decodeResources;
    // Only codedReader uses this setting, so the choice has no effect on an uncoded manifest.
    context.digestPolicy = digestPolicy.verifiesEveryLoad() ? CodedDigestPolicy::verifyGroupDigests
                                                            : CodedDigestPolicy::frameChecksumsOnly;

    const std::string text = readWholeFile(manifestPath, layerManifestFileCap);
    const StrictReader manifest = StrictReader::parse(text);

    // A manifest without a version is taken as uncoded, just like version 1: comparing an empty
    // optional with 2 gives false. The manifests that validate builds for uncoded layers carry no
    // such member and rely on this.
    const std::optional<std::int64_t> formatVersion = manifest.optionalInt64("format_version");
    if (formatVersion && *formatVersion != 1 && *formatVersion != 2)
        throw CodedContainerSupport::requireFormatVersion(*formatVersion, manifestPath);
    const bool coded = formatVersion == 2;
    if (coded) {
        // The codec is checked before the resources, so an unknown codec is reported as such even
        // when the caller passed no decode resources.
        CodedContainerSupport::refuseUnknownCodec(
            CodedContainerSupport::ManifestCoding::read(manifest.member("coding")), manifestPath);
        if (decodeResources == nullptr) throw CodedContainerSupport::requireDecodeResources(manifestPath);
    }

    const std::int64_t layer = manifest.int64("layer");
    const std::string layerText = "layer " + std::to_string(layer);
    // The layer number goes into containerSourceID and deterministicSourceID below, so it must lie
    // in 0..<layerSourceIDBound before either is called.
    if (layer < 0 || layer >= layerSourceIDBound)
        refuseFlagshipLayerLoad("manifest layer " + std::to_string(layer) + " cannot form a stable source identity");
    // Zero is accepted here because a dense layer has no experts. The check after the container
    // loop refuses zero once any container is present.
    const std::int64_t experts = manifest.int64("experts");
    if (experts < 0) refuseFlagshipLayerLoad(layerText + " declares " + std::to_string(experts) + " experts");
    const std::vector<std::int64_t> slotToExpert = manifest.int64Array("slot_to_expert");

    FlagshipLayerStreams streams;
    streams.layer = layer;
    streams.experts = experts;
    streams.manifestPath = manifestPath;
    for (const StrictReader& object : manifest.member("containers").elements()) {
        const ContainerEntry entry = ContainerEntry::read(object, coded);
        const auto projection = expertProjectionFromText(entry.projection);
        if (!projection) refuseFlagshipLayerLoad("unknown projection '" + entry.projection + "'");
        const std::string named = layerText + " " + entry.projection;
        // The band arithmetic below assumes that a tile belongs to a single expert, so any other
        // packing is refused before a file is opened.
        if (entry.expertsPerTile != 1)
            refuseFlagshipLayerLoad(
                named + " packs " + std::to_string(entry.expertsPerTile) +
                " experts per tile. At flagship shape a tile holds a row band of ONE expert; a container that "
                "stacks experts belongs to the tiny adapter's loader, not this one.");
        // Requiring positive values first means the products below can go wrong only by overflow,
        // which checkedMultiply reports as an empty result.
        if (entry.tilesPerExpert <= 0 || entry.tileCount <= 0 || entry.tileStride <= 0 ||
            entry.outFeaturesPerExpert <= 0 || entry.inFeatures < 1)
            refuseFlagshipLayerLoad(named + " carries a non-positive container count, stride, or shape");
        // emplace would silently keep the first of two equal projections, so repeats are refused
        // here. This also lets the later size check of 3 stand for one container per projection.
        if (streams.containers.contains(*projection))
            refuseFlagshipLayerLoad(layerText + " repeats the " + entry.projection + " container");

        FlagshipLayerStreams::ExpertContainer container;
        container.projection = *projection;
        container.path = context.resolve(entry.file);
        container.fileAccess = context.access;
        if (coded) {
            container.codedReader = context.codedReader("container", entry.file, container.path, CodedReadPath::expert,
                                                        entry.decodedBytes, entry.decodedSHA256);
            // The layout is read through the coded reader, so the checks below compare decoded
            // tile geometry and serve both kinds of manifest.
            container.layout =
                CodedContainerSupport::readTileLayout(*container.codedReader, container.path, context.access.opener);
        } else {
            const OwnedDescriptor descriptor(context.access.open(container.path));
            container.layout = QuantizedTileContainer::readDescriptorLayout(descriptor.get(), container.path);
        }
        const auto& layout = container.layout;
        // Tiles of 4 rows with 4 bands per expert must give exactly 16 output features. An
        // overflowing product counts as a contradiction, not as a number to compare.
        const auto headerRows = checkedMultiply(layout.geometry.rows, entry.tilesPerExpert);
        if (layout.tileCount != entry.tileCount || layout.tileStride != entry.tileStride ||
            layout.geometry.cols != entry.inFeatures || !headerRows || *headerRows != entry.outFeaturesPerExpert)
            refuseFlagshipLayerLoad(
                entry.file + ": header (" + std::to_string(layout.tileCount) + " tiles of " +
                std::to_string(layout.geometry.rows) + "x" + std::to_string(layout.geometry.cols) + ", stride " +
                std::to_string(layout.tileStride) + ") contradicts the manifest (" + std::to_string(entry.tileCount) +
                " tiles, " + std::to_string(entry.tilesPerExpert) + " bands of " +
                std::to_string(entry.outFeaturesPerExpert) + " rows, stride " + std::to_string(entry.tileStride) + ")");
        // With 4 bands per expert and 3 experts the container must hold 12 tiles. A leftover or
        // missing band would mean an expert without its full set of rows.
        const auto tiles = checkedMultiply(entry.tilesPerExpert, experts);
        if (!tiles || *tiles != entry.tileCount)
            refuseFlagshipLayerLoad(entry.file + ": " + std::to_string(entry.tileCount) + " tiles is not " +
                                    std::to_string(entry.tilesPerExpert) + " x " + std::to_string(experts) +
                                    " experts");
        container.tilesPerExpert = entry.tilesPerExpert;
        container.outFeaturesPerExpert = entry.outFeaturesPerExpert;
        container.inFeatures = entry.inFeatures;
        container.sourceID = containerSourceID(layer, *projection);
        streams.containers.emplace(*projection, std::move(container));
    }
    if (!streams.containers.empty()) {
        // An expert layer needs all three projections, while a dense layer has none, so one or two
        // containers are refused and zero skips this block.
        if (streams.containers.size() != 3)
            refuseFlagshipLayerLoad(layerText + " has " + std::to_string(streams.containers.size()) +
                                    " of 3 expert containers");
        if (experts <= 0) refuseFlagshipLayerLoad(layerText + " has expert containers but declares no experts");
    }

    // Built once because a wrong length, an id out of range and a repeated id all end in the same
    // sentence.
    const std::string slotRefusal =
        "slot_to_expert must list every id in 0..<" + std::to_string(experts) + " exactly once";
    if (static_cast<std::int64_t>(slotToExpert.size()) != experts) refuseFlagshipLayerLoad(slotRefusal);
    // Inverts the list: [2, 0, 1] becomes expert 2 at slot 0, expert 0 at slot 1 and expert 1 at
    // slot 2. The length already equals experts, so ids that are in range and never repeat must
    // cover every expert. With zero experts an empty list passes.
    for (std::size_t slot = 0; slot < slotToExpert.size(); ++slot) {
        const std::int64_t expert = slotToExpert[slot];
        if (expert < 0 || expert >= experts ||
            !streams.slotForExpert.emplace(expert, static_cast<std::int64_t>(slot)).second)
            refuseFlagshipLayerLoad(slotRefusal);
    }

    // The two formats keep the stream under different keys, so a manifest whose version and stream
    // key do not match fails at this lookup.
    StreamEntry entry = StreamEntry::read(manifest.member(coded ? "deterministic_coded" : "deterministic"), coded);
    FlagshipLayerStreams::DeterministicStream& stream = streams.deterministic;
    stream.path = context.resolve(entry.file);
    stream.fileAccess = context.access;
    std::uint64_t streamBytes = 0;
    if (coded) {
        stream.codedReader = context.codedReader("stream", entry.file, stream.path, CodedReadPath::deterministic,
                                                 entry.decodedBytes, entry.decodedSHA256);
        // For a coded stream the size that counts is the decoded one, so the manifest's bytes and
        // units are measured in decoded bytes, not in bytes of the coded file.
        streamBytes = stream.codedReader->decodedBytes();
    } else {
        const OwnedDescriptor descriptor(context.access.open(stream.path));
        streamBytes = containers::fileSize(descriptor.get(), stream.path);
    }
    // The sign is tested first because the cast would turn -1 into a huge unsigned value. The
    // declared size may be smaller than the stream: 1000 declared bytes in a stream of 1024 pass
    // this check, 1025 do not.
    if (entry.bytes < 0 || static_cast<std::uint64_t>(entry.bytes) > streamBytes)
        refuseFlagshipLayerLoad(entry.file + " is " + std::to_string(streamBytes) + ", manifest declares " +
                                std::to_string(entry.bytes));
    // Units and role totals are validated while entry still owns them; the moves below leave
    // entry's copies unspecified, so this call cannot come later.
    FlagshipLayerStreams::validateUnits(layer, entry.units, entry.bytes, streamBytes, entry.bytesByRole);
    stream.bytes = entry.bytes;
    stream.units = std::move(entry.units);
    stream.sourceID = deterministicSourceID(layer);
    stream.bytesByRole = std::move(entry.bytesByRole);
    return streams;
}

namespace PublishedArtifactLayout {

std::vector<std::string> translatedManifestNames(const std::string& folderPath) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folderPath)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("layer") && name.ends_with("-manifest.json")) names.push_back(name);
    }
    // directory_iterator gives no fixed order, so sorting makes the result repeatable. The order
    // is textual: "layer10-manifest.json" comes before "layer2-manifest.json".
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<FlagshipLayerStreams> loadLayerManifests(const std::string& folderPath,
                                                     const std::optional<ModelFileAccess>& fileAccess,
                                                     const CodedDecodeResources* decodeResources,
                                                     const TileDigestPolicy& digestPolicy) {
    const std::vector<std::string> names = translatedManifestNames(folderPath);
    if (names.empty()) refuseFlagshipLayerLoad("no layer manifest in " + folderPath);
    std::vector<FlagshipLayerStreams> layers;
    for (const std::string& name : names)
        layers.push_back(loadFlagshipLayerStreams(folderPath + "/" + name, fileAccess, decodeResources, digestPolicy));
    // Name order is not layer order once numbers differ in length, so the layers are sorted again
    // by the number each manifest declares.
    std::stable_sort(layers.begin(), layers.end(),
                     [](const FlagshipLayerStreams& a, const FlagshipLayerStreams& b) { return a.layer < b.layer; });
    const bool anyCoded = std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.isCoded(); });
    const bool allCoded = std::all_of(layers.begin(), layers.end(), [](const auto& l) { return l.isCoded(); });
    // This can be judged only after every manifest has been loaded, so an error in any single
    // manifest is reported before a mix is.
    if (anyCoded && !allCoded)
        refuseFlagshipLayerLoad(
            folderPath + " mixes coded and uncoded layer manifests; a container is coded as a whole or not at all");
    return layers;
}

}  // namespace PublishedArtifactLayout
}  // namespace corvane
