// The Qwen4 pre-tokenizer split, written out by hand instead of run through a regular-expression
// engine: every scalar of a text gets a small set of character classes, and seven rules, tried in
// the order of the split pattern's alternatives, decide where the piece that starts at a scalar
// ends. Pieces tile a run exactly; no byte-pair merge crosses a piece boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// The character classes of one scalar, as flags over one byte.
class Qwen4Classes {
public:
    static const Qwen4Classes letter;      // \p{L}
    static const Qwen4Classes mark;        // \p{M}
    static const Qwen4Classes number;      // \p{N}
    static const Qwen4Classes whitespace;  // \s
    static const Qwen4Classes newline;     // carriage return or line feed

    constexpr Qwen4Classes() noexcept = default;
    constexpr explicit Qwen4Classes(std::uint8_t rawValue) noexcept : rawValue_(rawValue) {}
    constexpr Qwen4Classes(std::initializer_list<Qwen4Classes> flags) noexcept {
        for (const Qwen4Classes flag : flags) rawValue_ |= flag.rawValue_;
    }

    constexpr std::uint8_t rawValue() const noexcept { return rawValue_; }
    constexpr bool isEmpty() const noexcept { return rawValue_ == 0; }
    // Whether every flag of `other` is set here.
    constexpr bool contains(Qwen4Classes other) const noexcept {
        return (rawValue_ & other.rawValue_) == other.rawValue_;
    }
    // Whether any flag of `other` is set here.
    constexpr bool intersects(Qwen4Classes other) const noexcept { return (rawValue_ & other.rawValue_) != 0; }
    friend constexpr Qwen4Classes operator|(Qwen4Classes a, Qwen4Classes b) noexcept {
        return Qwen4Classes(static_cast<std::uint8_t>(a.rawValue_ | b.rawValue_));
    }
    friend constexpr Qwen4Classes operator&(Qwen4Classes a, Qwen4Classes b) noexcept {
        return Qwen4Classes(static_cast<std::uint8_t>(a.rawValue_ & b.rawValue_));
    }
    friend constexpr bool operator==(Qwen4Classes, Qwen4Classes) noexcept = default;

private:
    std::uint8_t rawValue_ = 0;
};

inline constexpr Qwen4Classes Qwen4Classes::letter{std::uint8_t{1}};
inline constexpr Qwen4Classes Qwen4Classes::mark{std::uint8_t{2}};
inline constexpr Qwen4Classes Qwen4Classes::number{std::uint8_t{4}};
inline constexpr Qwen4Classes Qwen4Classes::whitespace{std::uint8_t{8}};
inline constexpr Qwen4Classes Qwen4Classes::newline{std::uint8_t{16}};

// The classes of one scalar: ASCII by a fixed table, the white-space scalars above ASCII by a
// fixed list, every other scalar by its Unicode general category (letters, marks, numbers).
Qwen4Classes qwen4Classes(char32_t scalar) noexcept;

// A whole text taken apart at once, for splitting it in one go (encoding reads its text through a
// window instead: Qwen4PieceReader).
struct Qwen4TextAnalysis {
    std::vector<char32_t> scalars;
    std::vector<Qwen4Classes> classes;  // one per scalar
    std::string bytes;                  // the text's UTF-8
    // The byte offset of each scalar, and one more entry holding the total byte count.
    std::vector<std::size_t> byteOffsets;
};

// Fills `analysis` from `text`; false (and `analysis` unspecified) when the text is not
// well-formed UTF-8.
bool qwen4Analyse(std::string_view text, Qwen4TextAnalysis& analysis);

// Decodes scalars of `text` from byte `at` on, at most `room` of them, writing each one's scalar,
// classes and byte offset in `text` to the arrays; moves `at` past them. Returns how many were
// decoded (fewer than `room` only at the text's end), or nothing at a malformed sequence (`at`
// then unchanged).
std::optional<std::size_t> qwen4DecodeScalars(std::string_view text, std::size_t& at, std::size_t room,
                                              char32_t* scalars, Qwen4Classes* classes, std::size_t* offsets) noexcept;

// Where the piece that starts at scalar `start` ends, for a run that ends at `end` (> start); the
// run's bounds are the text's bounds for every rule.
std::size_t qwen4PieceEnd(const Qwen4Classes* classes, const char32_t* scalars, std::size_t start,
                          std::size_t end) noexcept;

// The pieces of the run start ..< end as scalar index pairs, in order, covering the run; an empty
// run gives none.
std::vector<std::pair<std::size_t, std::size_t>> qwen4SplitPieces(const std::vector<Qwen4Classes>& classes,
                                                                  const std::vector<char32_t>& scalars,
                                                                  std::size_t start, std::size_t end);

}  // namespace corvane
