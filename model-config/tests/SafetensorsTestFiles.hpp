// Safetensors files written by the tests: an 8-byte little-endian header length, the header text
// exactly as given (so malformed headers can be written) and the payload bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace corvane {

inline std::string littleEndian64(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xff);
    return bytes;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void writeSafetensors(const std::string& path, const std::string& header, const std::string& payload) {
    writeBytes(path, littleEndian64(header.size()) + header + payload);
}

inline std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());  // the test hosts are little-endian
    return bytes;
}

}  // namespace corvane
