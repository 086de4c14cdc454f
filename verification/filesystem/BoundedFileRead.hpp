// Reading a small file of a folder a user points at whole, without following a link, without
// waiting on a pipe or device, and never past a byte limit: the file is opened below its folder
// with the anchored flags, checked to be a regular file of at most the limit through the same
// descriptor, and read through it.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// The bytes of the regular file at the canonical repository `path` below `directory`. Throws
// FileError naming `path`: the open's error (ELOOP for a link), EINVAL ("regular file") for
// anything but a regular file, EFBIG ("size") for a file larger than `limit` bytes or one that
// grew past its size while read, and a read's error.
std::string readBoundedRegularFile(int directory, const std::string& path, std::uint64_t limit);

// The same below the folder at `folderPath` (which is opened as a directory, following links).
std::string readBoundedRegularFile(const std::string& folderPath, const std::string& path, std::uint64_t limit);

}  // namespace corvane
