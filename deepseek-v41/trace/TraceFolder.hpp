// A folder of the trace, held open by descriptor: sub-folders and files are made relative to it
// (mkdirat, openat with O_NOFOLLOW, renameat), so a path swapped for a symbolic link after opening
// cannot redirect what the trace writes. Files are written whole under a temporary name, then
// renamed over the target.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane {

class TraceFolder {
public:
    // Creates `path` with missing parents, opens it without following a final symbolic link and
    // refuses it unless empty. Throws FileError.
    static TraceFolder openEmptyRoot(const std::string& path);

    TraceFolder(TraceFolder&& other) noexcept;
    TraceFolder& operator=(TraceFolder&& other) noexcept;
    TraceFolder(const TraceFolder&) = delete;
    TraceFolder& operator=(const TraceFolder&) = delete;
    ~TraceFolder();

    // Makes the sub-folder `name` (which must not exist yet) and opens it. Throws FileError.
    TraceFolder makeFolder(const std::string& name) const;
    // Writes `bytes` as the file `name` atomically. Throws FileError.
    void writeFile(const std::string& name, std::span<const std::uint8_t> bytes) const;
    // Bytes an unprivileged writer may still use on the folder's file system. Throws FileError.
    std::uint64_t freeBytes() const;

    const std::string& path() const noexcept { return path_; }

private:
    TraceFolder(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
    int descriptor_ = -1;
    std::string path_;
};

}  // namespace corvane
