// A text prepared for regular-expression splitting: the UTF-8 bytes, their UTF-16 form (ICU
// matches over UTF-16 and reports UTF-16 ranges) and the way back from UTF-16 offsets to byte
// offsets, so that pieces become UTF-8 once, after every split has run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// A half-open range of UTF-16 code units.
struct UnitRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t length() const noexcept { return end - begin; }
    friend bool operator==(const UnitRange&, const UnitRange&) = default;
};

class SplitText {
public:
    // `utf8` must be well-formed UTF-8 (callers check first) and outlive this object.
    explicit SplitText(std::string_view utf8);

    std::string_view utf8() const noexcept { return utf8_; }
    const std::u16string& utf16() const noexcept { return utf16_; }
    std::int64_t unitCount() const noexcept { return static_cast<std::int64_t>(utf16_.size()); }

private:
    std::string_view utf8_;
    std::u16string utf16_;
};

// Turns UTF-16 offsets into byte offsets of the same text by walking forward from the last
// offset asked; the offsets asked must not decrease and must fall between code points.
class ByteOffsetCursor {
public:
    explicit ByteOffsetCursor(const SplitText& text) : text_(text) {}
    std::size_t byteOffset(std::int64_t unitOffset);

private:
    const SplitText& text_;
    std::int64_t unit_ = 0;
    std::size_t byte_ = 0;
};

}  // namespace corvane
