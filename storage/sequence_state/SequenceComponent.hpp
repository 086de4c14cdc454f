// One named array per row of a sequence record: its element type, the shape of one row, and the
// bytes an element and a row take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Bytes of one element of a known dtype ("bool", "uint8", "float16", "bfloat16", "int32",
// "uint32", "float32", "int64"), or nothing for any other text.
std::optional<std::int64_t> sequenceElementBytes(std::string_view dtype);

class SequenceComponent {
public:
    // Checks the name, the dtype and the row shape (1 to 8 sizes, each at least 1) and derives the
    // element and row bytes; fails with malformed or arithmeticOverflow.
    SequenceComponent(std::string name, std::string dtype, std::vector<std::int64_t> rowShape);

    const std::string& name() const noexcept { return name_; }
    const std::string& dtype() const noexcept { return dtype_; }
    const std::vector<std::int64_t>& rowShape() const noexcept { return rowShape_; }
    std::int64_t elementBytes() const noexcept { return elementBytes_; }
    std::int64_t rowBytes() const noexcept { return rowBytes_; }

    bool operator==(const SequenceComponent&) const = default;

private:
    std::string name_;
    std::string dtype_;
    std::vector<std::int64_t> rowShape_;
    std::int64_t elementBytes_ = 0;
    std::int64_t rowBytes_ = 0;
};

}  // namespace corvane
