// Test helpers: coded-region files made by the writer in a private temporary folder, their
// decoded content, and byte-level edits of a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/TemporaryFolder.hpp"
#include "weight-coding/format/LittleEndian.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"

namespace corvane::testing {

// A read-only descriptor closed with the object.
class OpenFile {
public:
    explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

inline std::vector<std::uint8_t> decodedContent(const CodedContentSource& source, std::uint64_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    source(0, out);
    return out;
}

inline std::vector<std::uint8_t> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void put(std::vector<std::uint8_t>& bytes, std::uint64_t offset, T value) {
    little_endian::store<T>(bytes.data() + offset, value);
}

template <class T>
T get(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
    return little_endian::load<T>(bytes.data() + offset);
}

// A file of every transform across three groups: a raw region placed after a coded one in
// the table, BF16 and bytes regions of several chunks with partial last chunks, and gaps.
inline std::vector<CodedGroupPlan> mixedPlan() {
    return {
        {{{CodedTransform::bytes, 200000}, {CodedTransform::raw, 1000}, {CodedTransform::bf16HighPlane, 300002}}},
        {{{CodedTransform::raw, 40000}}},
        {{{CodedTransform::bf16HighPlane, 70000}, {CodedTransform::bytes, 131072 + 65536 + 17}}},
    };
}

inline std::uint64_t plannedBytes(const std::vector<CodedGroupPlan>& plan) {
    std::uint64_t total = 0;
    for (const auto& group : plan) {
        for (const auto& region : group.regions) total += region.decodedLength;
    }
    return total;
}

}  // namespace corvane::testing
