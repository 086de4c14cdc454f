// The pieces of one run of text, in order, taken from a window of its scalars that is decoded as
// the pieces are read: encoding a long text never holds a scalar, class and byte offset for every
// character at once, and what it reads again stays in the processor's nearest caches. The pieces
// are those the split gives for the whole run.
#pragma once

#include "tokenizers/qwen4/Qwen4Split.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

class Qwen4PieceReader {
public:
    // `window`: the scalars decoded ahead at a time (at least one); it grows for a piece that
    // does not fit.
    explicit Qwen4PieceReader(std::size_t window = 2048);

    // Starts on `run`, whose bounds are the text's bounds for every rule; the bytes must stay
    // valid while pieces are read.
    void start(std::string_view run) noexcept;

    // The next piece, a view into the run, or nothing after the last. Throws
    // Qwen4TokenizerError::unknownPiece when the run is not well-formed UTF-8 (pieces before the
    // malformed bytes may have been read by then).
    std::optional<std::string_view> next() {
        // Most pieces settle in the window as it is.
        if (first_ < filled_) {
            const std::size_t end = qwen4PieceEnd(classes_.data(), scalars_.data(), first_, filled_);
            if (settled(end)) {
                const std::size_t begin = offsets_[first_];
                first_ = end;
                return run_.substr(begin, offsets_[end] - begin);
            }
        }
        return nextAfterRefill();
    }

private:
    // A rule that scans a stretch of one kind ends its piece where another kind begins, so a
    // piece that ends before the window's end was ended by a scalar the window holds; the
    // contraction rule reads at most two scalars past the apostrophe that starts its piece. A
    // piece is kept when its end lies at least this many scalars before the window's end.
    static constexpr std::size_t settledMargin = 2;

    // `next` for a piece that may need more of the run in the window.
    std::optional<std::string_view> nextAfterRefill();
    // Whether the piece first_ ..< end, found in a window that stops short of the run's end, is
    // also the piece the whole run gives.
    bool settled(std::size_t end) const noexcept {
        if (end + settledMargin > filled_) return false;
        // White space ends its piece at its last line break, which the window may not have
        // reached: a piece that starts with white space also needs something else after it in
        // the window.
        if (!classes_[first_].contains(Qwen4Classes::whitespace)) return true;
        for (std::size_t i = end; i < filled_; ++i) {
            if (!classes_[i].contains(Qwen4Classes::whitespace)) return true;
        }
        return false;
    }
    // Moves the unread scalars to the window's front, grows the window when they fill it, and
    // decodes more of the run behind them.
    void refill();

    std::string_view run_;
    std::size_t decodedBytes_ = 0;  // of the run, into the window so far
    std::vector<char32_t> scalars_;
    std::vector<Qwen4Classes> classes_;
    // The byte offset in the run of each scalar in the window, and of the end of the last.
    std::vector<std::size_t> offsets_;
    std::size_t first_ = 0;   // the next piece's first scalar
    std::size_t filled_ = 0;  // scalars in the window
};

}  // namespace corvane
