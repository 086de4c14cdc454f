// The isolated split of a text by a sequence of patterns (each pattern cuts every piece of the one
// before), found window by window and handed on piece by piece, so that encoding merges each piece
// while its text is still in the processor's nearest caches and no list of every piece of a long
// text is ever built. The pieces are exactly those of splitting the whole text at once
// (isolatedPiecesInSequence), for any pattern: a match is kept only when ICU reports that its
// search never read up to the window's end, so that no text after the window could have changed
// it; otherwise the search starts again after the last match kept, with a window twice as long
// when that one gave nothing (so a piece longer than a window is still found whole).
#pragma once

#include "tokenizers/split/SplitPattern.hpp"
#include "tokenizers/split/SplitText.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace corvane {

// Receives the pieces in order; `matched` tells a match of the last pattern from a stretch of
// text between its matches.
class SplitPieceSink {
public:
    virtual void take(UnitRange piece, bool matched) = 0;

protected:
    ~SplitPieceSink() = default;
};

class WindowedSplit {
public:
    // UTF-16 units a window starts with.
    static constexpr std::int64_t defaultWindow = 8192;

    // `patterns` and `text` must outlive the split. `window` is at least one unit.
    // `keepMatchesAtWindowEnd` is for tests only: it keeps matches whose search reached the
    // window's end, which gives wrong pieces, to show that the check matters.
    WindowedSplit(const std::vector<SplitPattern>& patterns, const SplitText& text, std::int64_t window = defaultWindow,
                  bool keepMatchesAtWindowEnd = false);
    ~WindowedSplit();
    WindowedSplit(const WindowedSplit&) = delete;
    WindowedSplit& operator=(const WindowedSplit&) = delete;

    // Splits the whole text (an empty text gives nothing). Throws SplitPatternError when ICU
    // cannot finish a match.
    void run(SplitPieceSink& sink);

private:
    void splitRegion(std::size_t level, UnitRange region, SplitPieceSink& sink);
    void hand(std::size_t level, UnitRange piece, bool matched, SplitPieceSink& sink);

    const SplitText& text_;
    std::int64_t window_;
    bool keepMatchesAtWindowEnd_;
    std::vector<std::unique_ptr<PatternMatcher>> matchers_;  // one per pattern, in order
};

}  // namespace corvane
