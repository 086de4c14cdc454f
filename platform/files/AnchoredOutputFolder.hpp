// A folder an output (a trace, a dump) is written into, held open by descriptor: sub-folders and
// files are made relative to it (mkdirat, openat with O_NOFOLLOW, renameat), so a path swapped for
// a symbolic link after opening cannot redirect what is written. Files are written whole under a
// temporary name, flushed, then renamed over the target.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace corvane {

class AnchoredOutputFolder {
public:
    // Creates `path` with missing parents, opens it without following a final symbolic link and
    // refuses it unless empty (FileError writeUnknown with `nonEmptyDetail`). Throws FileError.
    static AnchoredOutputFolder openEmptyRoot(const std::string& path, const std::string& nonEmptyDetail);

    AnchoredOutputFolder(AnchoredOutputFolder&& other) noexcept;
    AnchoredOutputFolder& operator=(AnchoredOutputFolder&& other) noexcept;
    AnchoredOutputFolder(const AnchoredOutputFolder&) = delete;
    AnchoredOutputFolder& operator=(const AnchoredOutputFolder&) = delete;
    ~AnchoredOutputFolder();

    // Makes the sub-folder `name` (which must not exist yet) and opens it. Throws FileError.
    AnchoredOutputFolder makeFolder(const std::string& name) const;
    // Writes `bytes` as the file `name` atomically. Throws FileError.
    void writeFile(const std::string& name, std::span<const std::uint8_t> bytes) const;
    // Bytes an unprivileged writer may still use on the folder's file system. Throws FileError.
    std::uint64_t freeBytes() const;

    const std::string& path() const noexcept { return path_; }

private:
    AnchoredOutputFolder(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
    int descriptor_ = -1;
    std::string path_;
};

}  // namespace corvane
