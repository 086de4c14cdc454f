// Facts of one path and the volume it lives on: where it resolves, whether it exists, its
// kind, access and size, and the volume's name, mount point, type, capacities and flags.
// Capturing never fails; a missing path is described through its nearest existing ancestor.
#pragma once

#include "platform/files/FileFacts.hpp"
#include "platform/volumes/VolumeProbe.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct StorageInfo {
    std::string requestedPath;
    std::string resolvedPath;
    bool pathExists = false;
    bool pathIsDirectory = false;
    bool pathIsReadable = false;
    bool pathIsWritable = false;
    std::optional<std::uint64_t> fileSizeBytes;
    std::optional<std::string> volumeName;
    std::optional<std::string> volumeMountPath;
    std::optional<std::string> filesystemType;
    std::optional<std::int64_t> volumeTotalBytes;
    std::optional<std::int64_t> volumeAvailableBytes;
    std::optional<std::int64_t> volumeAvailableBytesForImportantUsage;
    std::optional<bool> volumeIsInternal;
    std::optional<bool> volumeIsRemovable;
    std::optional<bool> volumeIsEjectable;
    std::optional<bool> volumeIsReadOnly;

    bool operator==(const StorageInfo&) const = default;

    // An empty path describes the current working directory.
    static StorageInfo capture(const std::string& path, const FileFacts& files = systemFileFacts(),
                               const VolumeProbe& volumes = systemVolumeProbe());

    // The volume values of the path or of its nearest ancestor that answers; absent when
    // none does.
    static std::optional<VolumeValues> volumeValues(const std::string& path,
                                                    const VolumeProbe& volumes = systemVolumeProbe());
};

// The path made absolute against the working directory, "." and ".." removed lexically, then
// symbolic links resolved as far as the path exists.
std::string resolveStoragePath(const std::string& path);

// Every key is written; absent values as null. Reading takes missing or null optionals as
// absent and requires the others.
void to_json(nlohmann::json& json, const StorageInfo& info);
void from_json(const nlohmann::json& json, StorageInfo& info);

}  // namespace corvane
