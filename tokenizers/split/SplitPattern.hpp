// One regular expression used to cut text into pieces, compiled once with ICU (no flags) and
// matched over UTF-16. The compiled pattern is shared and never matched directly: each use makes
// a PatternMatcher (a clone bound to one text), so one pattern serves any number of threads.
// Both the DeepSeek and the K3 vocabularies split through this unit. Matching never runs out of
// backtracking stack on valid text: the stack ICU may use grows with the stretch being matched,
// and white-space escapes are matched as sets, which ICU repeats in constant stack.
#pragma once

#include "tokenizers/split/SplitText.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct URegularExpression;
struct UText;

namespace corvane {

// A pattern that ICU refused, or a match that ICU could not finish (for example its backtracking
// stack ran out); what() is ICU's error name and, for a pattern, the offset it stopped at.
class SplitPatternError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SplitPattern {
public:
    enum class Form {
        // \s and \S outside brackets matched as [\s] and [\S]: the same characters, in constant
        // stack however long a run of white space (see WhiteSpaceSets.hpp).
        whiteSpaceAsSets,
        // Exactly as written (for comparing the two forms).
        asWritten,
    };

    // Throws SplitPatternError with "<ICU error name> at offset <n>" of the pattern as written.
    static SplitPattern compile(std::string_view pattern, Form form = Form::whiteSpaceAsSets);

private:
    friend class PatternMatcher;
    explicit SplitPattern(std::shared_ptr<URegularExpression> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<URegularExpression> compiled_;
};

class PatternMatcher {
public:
    // `text` must outlive the matcher.
    PatternMatcher(const SplitPattern& pattern, const SplitText& text);
    ~PatternMatcher();
    PatternMatcher(const PatternMatcher&) = delete;
    PatternMatcher& operator=(const PatternMatcher&) = delete;

    // Appends every match inside `region`, left to right and without overlap, exactly as if the
    // region were the whole text (look-around and anchors stop at its bounds). An empty match is
    // reported; the search then resumes one character later. Throws SplitPatternError when ICU
    // cannot finish a match.
    void appendMatches(UnitRange region, std::vector<UnitRange>& out);

    // Matching window by window (see WindowedSplit.hpp): searches from `from` on, as in a region
    // that starts at `regionBegin` and, for now, ends at `windowEnd`. Sizes the backtracking
    // stack for the window.
    void startWindow(std::int64_t regionBegin, std::int64_t windowEnd, std::int64_t from);
    // The next match of the window, or nothing; `reachedWindowEnd` tells whether the search read
    // up to the window's end, so that text after it could have changed this match (or the
    // absence of one). Throws SplitPatternError when ICU cannot finish a match.
    std::optional<UnitRange> nextInWindow(bool& reachedWindowEnd);

private:
    void limitStack(std::int64_t units);

    URegularExpression* matcher_ = nullptr;
    UText* text_ = nullptr;
    std::int32_t stackLimit_ = 0;  // bytes, as last given to ICU (0: not yet given)
};

// The "isolated" split of `region`: the stretches between matches and the non-empty matches
// themselves, in order, covering the region exactly; an empty match only ends the stretch before
// it; no match gives the region itself; an empty region gives nothing. `scratch` is reused.
void appendIsolatedPieces(PatternMatcher& matcher, UnitRange region, std::vector<UnitRange>& out,
                          std::vector<UnitRange>& scratch);

// The whole text split by each pattern in turn, every piece of one split cut again by the next,
// with the isolated split; the pieces cover the text exactly.
std::vector<UnitRange> isolatedPiecesInSequence(const std::vector<SplitPattern>& patterns, const SplitText& text);

}  // namespace corvane
