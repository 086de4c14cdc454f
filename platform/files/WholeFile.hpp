// Reading a whole file into memory under a stated cap. The file is opened without following a
// final symbolic link (unless the caller asks to), without blocking (a FIFO with no writer cannot
// stall the open) and close-on-exec; fstat must show a regular file; at most the cap's bytes are
// read, whatever the file grows to meanwhile. Every refusal is a FileError naming the path and the
// rule: symbolicLink, notARegularFile, tooLarge, or the failed call with its errno.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// The largest file a reader accepts, with the kind of file in words ("configuration file",
// "tokenizer file", ...). Each reader states its cap beside itself.
struct FileReadCap {
    const char* kind = "file";
    std::uint64_t maximumBytes = 0;
};

// Whether a symbolic link as the path's last component is followed or refused.
enum class FinalLink { refuse, follow };

// The file's bytes. Throws FileError: the failed call (open, fstat or read) with its errno; the
// symbolicLink kind for a final symbolic link that is not followed; notARegularFile for a folder,
// device, FIFO or socket; tooLarge when the file holds more than the cap, when opened or by the
// time it has been read.
std::string readWholeFile(const std::string& path, const FileReadCap& cap, FinalLink link = FinalLink::refuse);

// The same checks and cap for a descriptor someone else opened (it stays open; reading starts at
// offset 0 with positional reads). `path` names the file in errors.
std::string readWholeDescriptor(int descriptor, const std::string& path, const FileReadCap& cap);

}  // namespace corvane
