// The file-facts seam: existence, kind, size and access checks of a path. Production asks
// the kernel; tests substitute answers (they run as root, where chmod cannot deny access).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct FileStatus {
    bool exists = false;
    bool isDirectory = false;
    // Size of an existing item that is not a directory, when it could be read.
    std::optional<std::uint64_t> sizeBytes;
};

class FileFacts {
public:
    virtual ~FileFacts() = default;
    // Follows symbolic links.
    virtual FileStatus status(const std::string& path) const = 0;
    virtual bool isReadable(const std::string& path) const = 0;
    virtual bool isWritable(const std::string& path) const = 0;
    // Whether a folder may be entered (searched); answers like isReadable unless a seam says otherwise.
    virtual bool isSearchable(const std::string& path) const { return isReadable(path); }
};

class SystemFileFacts final : public FileFacts {
public:
    FileStatus status(const std::string& path) const override;
    bool isReadable(const std::string& path) const override;
    bool isWritable(const std::string& path) const override;
    bool isSearchable(const std::string& path) const override;
};

const FileFacts& systemFileFacts();

}  // namespace corvane
