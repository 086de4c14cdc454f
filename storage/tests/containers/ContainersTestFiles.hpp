// Small file helpers for the container tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::containers_test {

// Writes `bytes` to `path` and then sets the file's length to `length` (a sparse tail when
// longer), so large containers cost only their header on disk.
inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::uint64_t length) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::resize_file(path, length);
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    writeFile(path, bytes, bytes.size());
}

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Number of descriptors this process has open.
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

}  // namespace corvane::containers_test
