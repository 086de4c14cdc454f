// Orders for text. "Text order" is UTF-8 byte order (the same as Unicode scalar order),
// optionally after canonical composition (NFC). "Natural order" is what people expect of
// file and model names: case-insensitive (Unicode case folding from ICU), with runs of
// ASCII digits compared by their numeric value, so "model-9" sorts before "model-10".
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace corvane {

// UTF-8 byte order.
std::strong_ordering textOrderCompare(std::string_view a, std::string_view b);
// Byte order of the NFC forms (invalid UTF-8 compared as it stands).
std::strong_ordering composedTextOrderCompare(std::string_view a, std::string_view b);
// The NFC form of `text`; invalid UTF-8 is returned unchanged.
std::string composedText(std::string_view text);

// Natural order. Texts equal under case folding and numeric comparison (such as "a" and
// "A", or "1" and "01") are then ordered by bytes, so the order is total.
std::strong_ordering naturalCompare(std::string_view a, std::string_view b);

struct NaturalOrderLess {
    bool operator()(std::string_view a, std::string_view b) const { return naturalCompare(a, b) < 0; }
};

}  // namespace corvane
