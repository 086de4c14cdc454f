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
    std::optional<std::string_view> next();

private:
    // Whether the piece first_ ..< end, found in a window that stops short of the run's end, is
    // also the piece the whole run gives.
    bool settled(std::size_t end) const noexcept;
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
