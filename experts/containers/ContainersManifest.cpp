// RoutedExpertContainers::load: reading and checking a unit's "manifest.json".
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

namespace {

using nlohmann::json;

// The largest value that still fits a signed 64-bit integer; unsigned values are compared with it
// before they are cast.
constexpr std::uint64_t largestInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

using DescriptorGuard = sequence_file_io::FileDescriptor;

// Avoids a doubled slash: "/unit" and "/unit/" both give "/unit/manifest.json".
std::string joined(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Makes a relative folder absolute at load time, so the container paths stored in the entries
// still hold if the working directory changes later. An empty name means the current directory.
std::string absoluteFolder(const std::string& directory) {
    if (!directory.empty() && directory.front() == '/') return directory;
    return std::filesystem::absolute(directory.empty() ? std::string(".") : directory).string();
}

// The manifest's bytes, read through the access (so a verified root's opener is honoured) with
// the bounded reader's checks: a regular file of at most manifestByteLimit bytes.
std::string readManifest(const std::string& path, const ModelFileAccess& access) {
    // The guard holds the descriptor through the read, so it is released on a throw as well as on
    // a return.
    const DescriptorGuard descriptor(access.open(path));
    try {
        return readWholeDescriptor(descriptor.get(), path, RoutedExpertContainers::manifestFileCap);
    } catch (const FileError& error) {
        // Only the size refusal is turned into a configuration error; every other FileError goes
        // on unchanged. The shift turns bytes into MiB, so a limit of 8,388,608 would read as 8.
        if (error.kind() == FileError::Kind::tooLarge) {
            throw TinyK3Error::configuration(path + " is larger than " +
                                             std::to_string(RoutedExpertContainers::manifestByteLimit >> 20) + " MiB");
        }
        throw;
    }
}

// Reads an integer member without throwing: a missing key, a string, a fraction such as 4.0 and a
// value above 2^63 - 1 all give nothing. Negative values pass, so range checks are left to the
// caller.
std::optional<std::int64_t> integer(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned. Asking directly for a signed value
    // would turn 2^63 into a negative number, so the bound is checked first.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > largestInt) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return found->get<std::int64_t>();
}

// All or nothing: one element that is not an integer or does not fit refuses the whole list. An
// empty array gives an empty list, which is different from no result.
std::optional<std::vector<std::int64_t>> integers(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::int64_t> result;
    result.reserve(value.size());
    for (const json& element : value) {
        if (!element.is_number_integer()) return std::nullopt;
        if (element.is_number_unsigned()) {
            const auto number = element.get<std::uint64_t>();
            if (number > largestInt) return std::nullopt;
            result.push_back(static_cast<std::int64_t>(number));
        } else {
            result.push_back(element.get<std::int64_t>());
        }
    }
    return result;
}

// A refused record is quoted by a cut excerpt: a record may be megabytes long.
std::string rendering(const json& value) { return jsonExcerpt(value, 256); }

// The fields of one container object, as the manifest states them.
struct ContainerRecord {
    std::int64_t layer = 0;
    ExpertProjection projection = ExpertProjection::w1;
    std::string file;
    std::int64_t expertsPerTile = 0;
    std::int64_t rowsPerExpert = 0;
    std::int64_t inFeatures = 0;
    // Borrowed from the parsed manifest, which must outlive the record.
    const json* tiles = nullptr;
};

// Checks the shape of a container object before anything is opened. The numbers are only required
// to be integers here; load() compares them with the container's header.
ContainerRecord containerRecord(const json& object) {
    // A lambda, so that the excerpt is rendered only when a refusal is really thrown.
    const auto malformed = [&] {
        return TinyK3Error::configuration("malformed container record: " + rendering(object));
    };
    if (!object.is_object()) throw malformed();
    const auto layer = integer(object, "layer");
    const auto expertsPerTile = integer(object, "experts_per_tile");
    const auto rowsPerExpert = integer(object, "out_features_per_expert");
    const auto inFeatures = integer(object, "in_features");
    const auto projectionText = object.find("projection");
    const auto file = object.find("file");
    const auto tiles = object.find("tiles");
    // Each iterator is compared with end() before it is dereferenced, and the string type is
    // settled here because get_ref below demands exactly that type.
    if (!layer || !expertsPerTile || !rowsPerExpert || !inFeatures || projectionText == object.end() ||
        !projectionText->is_string() || file == object.end() || !file->is_string() || tiles == object.end() ||
        !tiles->is_array()) {
        throw malformed();
    }
    const auto projection = expertProjectionFromText(projectionText->get_ref<const std::string&>());
    // The file must stay inside the unit directory.
    const auto& fileName = file->get_ref<const std::string&>();
    if (!projection || !isCanonicalRepositoryPath(fileName)) throw malformed();
    // tileLists relies on this check, since it looks up members in each tile record without
    // testing its type again.
    for (const json& tile : *tiles) {
        if (!tile.is_object()) throw malformed();
    }
    return {*layer, *projection, fileName, *expertsPerTile, *rowsPerExpert, *inFeatures, &*tiles};
}

// Arranges the expert lists by tile number, so the records may come in any order in the manifest.
// A later record for the same tile replaces the earlier one.
std::vector<std::vector<std::int64_t>> tileLists(const ContainerRecord& record, std::int64_t tileCount) {
    std::vector<std::vector<std::int64_t>> lists(static_cast<std::size_t>(tileCount));
    for (const json& tileRecord : *record.tiles) {
        const auto tile = integer(tileRecord, "tile");
        const auto experts = tileRecord.contains("experts") ? integers(tileRecord.at("experts")) : std::nullopt;
        // The range check must come before the number is used as an index below.
        if (!tile || !experts || *tile < 0 || *tile >= tileCount) {
            throw TinyK3Error::configuration("malformed tile record in " + record.file + ": " + rendering(tileRecord));
        }
        lists[static_cast<std::size_t>(*tile)] = *experts;
    }
    // Also finds tiles that no record described, because their lists are still empty. With four
    // tiles of 8 experts and records for 0, 1 and 3 only, list 2 has size 0 and the unit is
    // refused.
    for (const auto& list : lists) {
        if (static_cast<std::int64_t>(list.size()) != record.expertsPerTile) {
            throw TinyK3Error::configuration(record.file + ": a tile does not list " +
                                             std::to_string(record.expertsPerTile) + " experts");
        }
    }
    return lists;
}

}  // namespace

// Reads the manifest, then takes the containers one by one: check the record, read the file's
// header, compare the two, and add the entry. The first refusal throws and no partly loaded unit
// is returned.
RoutedExpertContainers RoutedExpertContainers::load(const std::string& directory,
                                                    const std::optional<ModelFileAccess>& access) {
    const ModelFileAccess fileAccess = access ? *access : ModelFileAccess::defaultAccess();
    const std::string folder = absoluteFolder(directory);
    const std::string manifestPath = joined(folder, "manifest.json");

    // Must stay alive through the loop, because the container records point into its JSON.
    const StrictReader document = StrictReader::parse(readManifest(manifestPath, fileAccess));
    const json& manifest = document.json();
    // find() is asked only of an object; for anything else end() takes its place, and the test
    // below refuses it before the iterator is dereferenced.
    const auto containers = manifest.is_object() ? manifest.find("containers") : manifest.end();
    if (!manifest.is_object() || containers == manifest.end() || !containers->is_array()) {
        throw TinyK3Error::configuration(manifestPath + " has no 'containers' list");
    }

    std::map<std::string, Entry> entries;
    std::int64_t totalBytes = 0;
    for (const json& object : *containers) {
        const ContainerRecord record = containerRecord(object);
        std::string key = routedExpertContainerKey(record.layer, record.projection);
        // Checked before the file is opened. A plain emplace would silently keep the first
        // container and drop the second.
        if (entries.contains(key)) {
            throw TinyK3Error::configuration("layer " + std::to_string(record.layer) + " repeats projection " +
                                             std::string(text(record.projection)));
        }

        std::string path = joined(folder, record.file);
        // The lambda limits the descriptor's life to the header read, so the loop does not gather
        // open files as it goes through the containers.
        const QuantizedTileContainer::Layout layout = [&] {
            const DescriptorGuard descriptor(fileAccess.open(path));
            return QuantizedTileContainer::readDescriptorLayout(descriptor.get(), path);
        }();

        // The header counts the rows of a whole tile: 8 experts of 512 rows each must match a
        // header with 4,096 rows. An overflowing product is refused rather than wrapped into a
        // number that might match by chance.
        const std::optional<std::int64_t> rows = checkedMultiply(record.expertsPerTile, record.rowsPerExpert);
        if (!rows || *rows != layout.geometry.rows || record.inFeatures != layout.geometry.cols) {
            throw TinyK3Error::configuration(record.file + ": header geometry " + std::to_string(layout.geometry.rows) +
                                             "x" + std::to_string(layout.geometry.cols) +
                                             " contradicts the manifest's " + std::to_string(record.expertsPerTile) +
                                             "x" + std::to_string(record.rowsPerExpert) + "x" +
                                             std::to_string(record.inFeatures));
        }

        // The entry also gets the file access, so that it carries the same opener its header was
        // read with.
        Entry entry(record.layer, record.projection, std::move(path), layout, record.expertsPerTile,
                    record.rowsPerExpert, record.inFeatures, tileLists(record, layout.tileCount), fileAccess);
        const std::optional<std::uint64_t> length = entry.byteLength();
        // This bound makes the signed cast below lossless.
        if (!length || *length > largestInt) {
            throw TinyK3Error::configuration(record.file + ": byte length does not fit Int");
        }
        const std::optional<std::int64_t> total = checkedAdd(totalBytes, static_cast<std::int64_t>(*length));
        if (!total) throw TinyK3Error::configuration("expert container byte total overflows Int");
        totalBytes = *total;
        entries.emplace(std::move(key), std::move(entry));
    }
    if (entries.empty()) throw TinyK3Error::configuration(manifestPath + " lists no containers");
    // The unit keeps the directory as the caller wrote it, for use in messages, while the entries
    // hold absolute paths.
    return RoutedExpertContainers(directory, std::move(entries), totalBytes);
}

}  // namespace corvane
