// The container's file handling: a descriptor closed when its scope ends, and the byte size of a
// stored element type.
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

// The byte size of a stored element type ("U32", "BF16", "F32", "F16", "I64"), 0 for any other.
std::int64_t qwen4ElementBytes(const std::string& dtype);

}  // namespace corvane
