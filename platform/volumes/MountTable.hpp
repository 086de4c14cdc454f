// The mount table of this process (/proc/self/mountinfo), unescaped, and the lookup of the
// mount that holds a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct MountEntry {
    std::uint64_t mountId = 0;
    std::uint64_t parentId = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string root;        // the mounted subtree of the filesystem
    std::string mountPoint;  // where it is mounted
    std::string options;     // per-mount options ("ro,relatime", ...)
    std::string fsType;
    std::string source;  // "/dev/vda", "tmpfs", ...
    std::string superOptions;

    bool isReadOnly() const;
};

// Parses mountinfo text; malformed lines are skipped. Octal escapes (\040 and the like) in
// paths are decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Reads the live table; empty when it cannot be read.
std::vector<MountEntry> readMountTable(const std::string& mountInfoPath = "/proc/self/mountinfo");

// The mount holding an existing path: by statx mount id where the kernel reports it, else the
// entry with the path's device number whose mount point is the longest prefix of the path.
std::optional<MountEntry> mountContaining(const std::string& path, const std::vector<MountEntry>& table);

}  // namespace corvane
