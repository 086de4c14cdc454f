// Scoped descriptors of the container and stored element sizes.
#include "qwen4/containers/Qwen4ContainerFiles.hpp"

#include <utility>

#include <unistd.h>

namespace corvane {

Qwen4OpenFile::~Qwen4OpenFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

int Qwen4OpenFile::release() { return std::exchange(descriptor_, -1); }

std::int64_t qwen4ElementBytes(const std::string& dtype) {
    if (dtype == "U32" || dtype == "F32") return 4;
    if (dtype == "BF16" || dtype == "F16") return 2;
    if (dtype == "I64") return 8;
    return 0;
}

}  // namespace corvane
