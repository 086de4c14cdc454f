// The bytes the kernel has read from storage for this process ("read_bytes" of /proc/self/io):
// what a run's reads cost at the device, direct reads widened to their alignment included.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace corvane {

// None where the kernel does not keep the count.
inline std::optional<std::uint64_t> processKernelReadBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "read_bytes:") return value;
    }
    return std::nullopt;
}

}  // namespace corvane
