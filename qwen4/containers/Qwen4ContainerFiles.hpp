// The container's file handling: a descriptor closed when its scope ends, and the whole-range
// positional read whose failures name the manifest path.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

class Qwen4OpenFile {
public:
    explicit Qwen4OpenFile(int descriptor) : descriptor_(descriptor) {}
    ~Qwen4OpenFile();
    Qwen4OpenFile(const Qwen4OpenFile&) = delete;
    Qwen4OpenFile& operator=(const Qwen4OpenFile&) = delete;
    int descriptor() const { return descriptor_; }
    // Hands the descriptor over; it is no longer closed here.
    int release();

private:
    int descriptor_ = -1;
};

// Reads `count` bytes at `offset` into `buffer`, retrying interrupted reads. End of file gives
// StorageCoreError shortTransfer ("pread", the path, the offset reached, the bytes missing, 0);
// a failed read StorageCoreError posix ("pread", the path, errno). Returns the seconds from the
// call to the end of the last read.
double qwen4ReadFully(int descriptor, void* buffer, std::uint64_t count, std::uint64_t offset,
                      const std::string& manifestPath);

// The byte size of a stored element type ("U32", "BF16", "F32", "F16", "I64"), 0 for any other.
std::int64_t qwen4ElementBytes(const std::string& dtype);

}  // namespace corvane
