#include "tokenizers/split/WindowedSplit.hpp"

#include <unicode/utf16.h>

#include <algorithm>

namespace corvane {

namespace {

// How much longer a window grows when it gave nothing.
constexpr std::int64_t growth = 8;

}  // namespace

WindowedSplit::WindowedSplit(const std::vector<SplitPattern>& patterns, const SplitText& text, std::int64_t window,
                             bool keepMatchesAtWindowEnd)
    : text_(text), window_(std::max<std::int64_t>(window, 1)), keepMatchesAtWindowEnd_(keepMatchesAtWindowEnd) {
    matchers_.reserve(patterns.size());
    for (const SplitPattern& pattern : patterns) matchers_.push_back(std::make_unique<PatternMatcher>(pattern, text));
}

WindowedSplit::~WindowedSplit() = default;

void WindowedSplit::run(SplitPieceSink& sink) {
    if (text_.unitCount() == 0) return;
    if (matchers_.empty()) {
        sink.take(UnitRange{0, text_.unitCount()}, false);
        return;
    }
    splitRegion(0, UnitRange{0, text_.unitCount()}, sink);
}

void WindowedSplit::hand(std::size_t level, UnitRange piece, bool matched, SplitPieceSink& sink) {
    if (level + 1 == matchers_.size()) {
        sink.take(piece, matched);
    } else {
        splitRegion(level + 1, piece, sink);
    }
}

void WindowedSplit::splitRegion(std::size_t level, UnitRange region, SplitPieceSink& sink) {
    PatternMatcher& matcher = *matchers_[level];
    const std::u16string& units = text_.utf16();
    std::int64_t stretch = region.begin;  // where the text not yet handed on begins
    std::int64_t from = region.begin;     // where the next search starts
    std::int64_t length = window_;
    for (;;) {
        std::int64_t windowEnd = region.end - from <= length ? region.end : from + length;
        // A window ends between characters: ICU would read a lone lead surrogate before its end
        // as a character of its own, without reaching the end.
        if (windowEnd < region.end && U16_IS_LEAD(units[static_cast<std::size_t>(windowEnd - 1)]) &&
            U16_IS_TRAIL(units[static_cast<std::size_t>(windowEnd)])) {
            ++windowEnd;
        }
        const bool lastWindow = windowEnd == region.end;
        matcher.startWindow(region.begin, windowEnd, from);
        bool kept = false;
        bool reachedEnd = false;
        while (const std::optional<UnitRange> match = matcher.nextInWindow(reachedEnd)) {
            if (reachedEnd && !lastWindow && !keepMatchesAtWindowEnd_) break;
            if (stretch < match->begin) hand(level, UnitRange{stretch, match->begin}, false, sink);
            if (match->length() > 0) hand(level, *match, true, sink);
            stretch = match->end;
            kept = true;
            // After an empty match the search goes on one character later, as ICU's own does.
            from = match->end;
            if (match->length() == 0 && from < region.end) {
                from += U16_IS_LEAD(units[static_cast<std::size_t>(from)]) && from + 1 < region.end &&
                                U16_IS_TRAIL(units[static_cast<std::size_t>(from + 1)])
                            ? 2
                            : 1;
            }
        }
        if (lastWindow || from >= region.end) break;
        // Nothing found ahead of the window's end was certain: look further from the last match,
        // much further when the window gave nothing (a long piece is searched again only a few
        // times over).
        length = kept ? window_ : (length > region.end / growth ? region.end : length * growth);
    }
    if (stretch < region.end) hand(level, UnitRange{stretch, region.end}, false, sink);
}

}  // namespace corvane
