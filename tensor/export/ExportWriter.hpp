// Little-endian encoding of export file fields: numbers, texts, lists, shapes, dtypes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tensor/core/Array.hpp"

namespace tensor::detail {

class ExportBytes {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void i32(int32_t v) { raw(&v, sizeof v); }
    void u64(uint64_t v) { raw(&v, sizeof v); }
    void text(std::string_view s) {
        u64(s.size());
        raw(s.data(), s.size());
    }
    void shape(const Shape& s) {
        u64(s.size());
        for (int32_t d : s) i32(d);
    }
    void dtype(Dtype d) {
        i32(d.code());
        u8(d.size);
    }
    void ids(const std::vector<uint64_t>& ids) {
        u64(ids.size());
        for (uint64_t id : ids) u64(id);
    }
    void raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace tensor::detail
