/*
 * Generates the repeatable bytes that hub tests serve and reads files back for comparison.
 */
#include "downloads/testing/HubJobFixture.hpp"

#include <fstream>
#include <functional>
#include <iterator>

namespace corvane {

// Bytes that differ with the path and the offset.
std::string contentOf(const std::string& path, std::uint64_t size) {
    std::string bytes(size, '\0');
    // The path alone seeds the sequence, so a shorter size gives a prefix of a longer one.
    std::uint64_t state = std::hash<std::string>{}(path) | 1;
    for (auto& byte : bytes) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace corvane
