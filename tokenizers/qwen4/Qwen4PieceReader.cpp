/*
 * Hands out the pieces of a run while holding decoded scalars for just a sliding window of it.
 * start() resets the positions but keeps the buffers, so one reader can serve many runs. When
 * next() cannot settle a piece in the window, nextAfterRefill() alternates between refill() and
 * another attempt until the piece is settled or the run is fully decoded.
 */
#include "tokenizers/qwen4/Qwen4PieceReader.hpp"

#include "tokenizers/qwen4/Qwen4TokenizerError.hpp"

#include <algorithm>

namespace corvane {

// A window of zero is raised to one because doubling zero would never grow it.
Qwen4PieceReader::Qwen4PieceReader(std::size_t window)
    : scalars_(std::max<std::size_t>(window, 1)), classes_(scalars_.size()), offsets_(scalars_.size() + 1) {}

void Qwen4PieceReader::start(std::string_view run) noexcept {
    run_ = run;
    decodedBytes_ = 0;
    first_ = 0;
    filled_ = 0;
    offsets_[0] = 0;
}

std::optional<std::string_view> Qwen4PieceReader::nextAfterRefill() {
    for (;;) {
        const bool wholeRun = decodedBytes_ == run_.size();  // the window holds the rest of the run
        if (first_ == filled_) {
            if (wholeRun) return std::nullopt;
            refill();
            continue;
        }
        const std::size_t end = qwen4PieceEnd(classes_.data(), scalars_.data(), first_, filled_);
        // Once the whole run is decoded, the window's end is the text's end, so the piece found is
        // final without a margin.
        if (wholeRun || settled(end)) {
            const std::size_t begin = offsets_[first_];
            first_ = end;
            return run_.substr(begin, offsets_[end] - begin);
        }
        refill();
    }
}

void Qwen4PieceReader::refill() {
    if (first_ > 0) {
        const std::size_t unread = filled_ - first_;
        std::copy_n(scalars_.begin() + static_cast<std::ptrdiff_t>(first_), unread, scalars_.begin());
        std::copy_n(classes_.begin() + static_cast<std::ptrdiff_t>(first_), unread, classes_.begin());
        // One offset more than the scalars is moved, since the last entry marks where the final
        // scalar ends.
        std::copy_n(offsets_.begin() + static_cast<std::ptrdiff_t>(first_), unread + 1, offsets_.begin());
        first_ = 0;
        filled_ = unread;
    }
    // Still full after the move means one unsettled piece occupies the whole window, so it
    // doubles, for example from 2048 to 4096.
    if (filled_ == scalars_.size()) {
        scalars_.resize(scalars_.size() * 2);
        classes_.resize(scalars_.size());
        offsets_.resize(scalars_.size() + 1);
    }
    const auto decoded = qwen4DecodeScalars(run_, decodedBytes_, scalars_.size() - filled_, scalars_.data() + filled_,
                                            classes_.data() + filled_, offsets_.data() + filled_);
    if (!decoded) throw Qwen4TokenizerError::unknownPiece("text is not valid UTF-8");
    filled_ += *decoded;
    offsets_[filled_] = decodedBytes_;
}

}  // namespace corvane
