/*
 * Describes one path and the volume beneath it. The path is first made absolute and resolved, and
 * that resolved form is used for every later question about the file and the volume. File facts
 * come from a FileFacts and volume facts from a VolumeProbe, both passed in by the caller. A path
 * that does not exist yet still gets volume facts, taken from the nearest ancestor for which the
 * probe answers.
 */
#include "storage/environment/StorageInfo.hpp"

#include "storage/environment/JsonOptionals.hpp"

#include <filesystem>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw for a failed lookup, such as a working directory that has
// been removed; "/" then stands in so that relative paths still become absolute.
std::string currentDirectory() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? std::string("/") : cwd.string();
}

// "a/b/" and "a/b/." lexically normalise to "a/b/"; the trailing separator is not part of
// the location.
std::string withoutTrailingSeparator(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The size test in the loop keeps the root: "/" stays "/", while "/a//" becomes "/a".
    return path;
}

}  // namespace

// With "/home/u" as the current directory, "data/./a/../b/" becomes "/home/u/data/b" before
// symbolic links are followed. Since ".." is folded as text first, "link/../x" means x beside the
// link, not x beside the link's target.
std::string resolveStoragePath(const std::string& path) {
    fs::path absolute = fs::path(path).is_absolute() ? fs::path(path) : fs::path(currentDirectory()) / path;
    fs::path normal = fs::path(withoutTrailingSeparator(absolute.lexically_normal().string()));
    std::error_code ec;
    // weakly_canonical resolves the part that exists and appends the rest, so a file still to be
    // created is accepted. If it fails, for instance on a loop of links, the textual form is
    // returned.
    fs::path resolved = fs::weakly_canonical(normal, ec);
    if (ec) return normal.string();
    return withoutTrailingSeparator(resolved.string());
}

// Asks the probe about the path, then about each parent in turn: for "/mnt/d/new/file" the next
// tries are "/mnt/d/new", "/mnt/d", "/mnt" and "/". The first answer wins.
std::optional<VolumeValues> StorageInfo::volumeValues(const std::string& path, const VolumeProbe& volumes) {
    std::string current = path;
    while (true) {
        if (auto values = volumes.values(current)) return values;
        std::string parent = withoutTrailingSeparator(fs::path(current).parent_path().lexically_normal().string());
        // Ends the climb: the parent of "/" is "/" itself, and a relative path runs out to an
        // empty one. Without this test the loop would not finish when the probe has no answer.
        if (parent.empty() || parent == current) return std::nullopt;
        current = parent;
    }
}

StorageInfo StorageInfo::capture(const std::string& path, const FileFacts& files, const VolumeProbe& volumes) {
    StorageInfo info;
    // The requested path is kept as given for the record, except that an empty one is replaced by
    // the current directory.
    info.requestedPath = path.empty() ? currentDirectory() : path;
    info.resolvedPath = resolveStoragePath(info.requestedPath);
    const FileStatus status = files.status(info.resolvedPath);
    info.pathExists = status.exists;
    info.pathIsDirectory = status.exists && status.isDirectory;
    // Directories and missing paths leave the size absent, which is distinct from a file of 0
    // bytes.
    if (status.exists && !status.isDirectory) info.fileSizeBytes = status.sizeBytes;
    const auto values = volumeValues(info.resolvedPath, volumes);
    // Access is asked only for an existing path; otherwise both flags are false, even if the
    // parent directory could be written to.
    info.pathIsReadable = status.exists && files.isReadable(info.resolvedPath);
    info.pathIsWritable = status.exists && files.isWritable(info.resolvedPath);
    // Without an answer from any ancestor, all volume members keep their absent state and appear
    // as null in JSON.
    if (values) {
        info.volumeName = values->name;
        info.volumeMountPath = values->mountPath;
        info.filesystemType = values->fsType;
        info.volumeTotalBytes = values->totalBytes;
        info.volumeAvailableBytes = values->availableBytes;
        info.volumeAvailableBytesForImportantUsage = values->availableBytesForImportantUsage;
        info.volumeIsInternal = values->isInternal;
        info.volumeIsRemovable = values->isRemovable;
        info.volumeIsEjectable = values->isEjectable;
        info.volumeIsReadOnly = values->isReadOnly;
    }
    return info;
}

// The six plain members are always present with a value; the rest are written as null when
// unknown, so an unknown flag stays distinguishable from false.
void to_json(nlohmann::json& json, const StorageInfo& info) {
    json = nlohmann::json::object();
    json["requestedPath"] = info.requestedPath;
    json["resolvedPath"] = info.resolvedPath;
    json["pathExists"] = info.pathExists;
    json["pathIsDirectory"] = info.pathIsDirectory;
    json["pathIsReadable"] = info.pathIsReadable;
    json["pathIsWritable"] = info.pathIsWritable;
    putNullable(json, "fileSizeBytes", info.fileSizeBytes);
    putNullable(json, "volumeName", info.volumeName);
    putNullable(json, "volumeMountPath", info.volumeMountPath);
    putNullable(json, "filesystemType", info.filesystemType);
    putNullable(json, "volumeTotalBytes", info.volumeTotalBytes);
    putNullable(json, "volumeAvailableBytes", info.volumeAvailableBytes);
    putNullable(json, "volumeAvailableBytesForImportantUsage", info.volumeAvailableBytesForImportantUsage);
    putNullable(json, "volumeIsInternal", info.volumeIsInternal);
    putNullable(json, "volumeIsRemovable", info.volumeIsRemovable);
    putNullable(json, "volumeIsEjectable", info.volumeIsEjectable);
    putNullable(json, "volumeIsReadOnly", info.volumeIsReadOnly);
}

// Mirrors to_json key by key, so a member added to one must be added to the other. The first six
// keys are required and throw when missing; a missing or null key among the rest clears the
// member, even if info held a value before.
void from_json(const nlohmann::json& json, StorageInfo& info) {
    info.requestedPath = json.at("requestedPath").get<std::string>();
    info.resolvedPath = json.at("resolvedPath").get<std::string>();
    info.pathExists = json.at("pathExists").get<bool>();
    info.pathIsDirectory = json.at("pathIsDirectory").get<bool>();
    info.pathIsReadable = json.at("pathIsReadable").get<bool>();
    info.pathIsWritable = json.at("pathIsWritable").get<bool>();
    getNullable(json, "fileSizeBytes", info.fileSizeBytes);
    getNullable(json, "volumeName", info.volumeName);
    getNullable(json, "volumeMountPath", info.volumeMountPath);
    getNullable(json, "filesystemType", info.filesystemType);
    getNullable(json, "volumeTotalBytes", info.volumeTotalBytes);
    getNullable(json, "volumeAvailableBytes", info.volumeAvailableBytes);
    getNullable(json, "volumeAvailableBytesForImportantUsage", info.volumeAvailableBytesForImportantUsage);
    getNullable(json, "volumeIsInternal", info.volumeIsInternal);
    getNullable(json, "volumeIsRemovable", info.volumeIsRemovable);
    getNullable(json, "volumeIsEjectable", info.volumeIsEjectable);
    getNullable(json, "volumeIsReadOnly", info.volumeIsReadOnly);
}

}  // namespace corvane
