/*
 * Compiles patterns with ICU, runs them over UTF-16 text and turns the matches into pieces without
 * gaps. compile() yields a shared handle that PatternMatcher clones, and the clone carries the
 * search position, the region and the stack limit. A caller either collects a region's matches
 * with appendMatches, or calls startWindow and then nextInWindow repeatedly. ICU failures surface
 * as SplitPatternError, except that a refused rewrite in compile() falls back to the pattern as
 * written.
 */
#include "tokenizers/split/SplitPattern.hpp"

#include "tokenizers/split/WhiteSpaceSets.hpp"

#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <limits>

namespace corvane {

namespace {

[[noreturn]] void failMatch(UErrorCode status) {
    throw SplitPatternError(std::string(u_errorName(status)) + " while matching");
}

URegularExpression* compiledOrNull(std::string_view pattern, UParseError& parseError, UErrorCode& status) {
    // ICU calls do nothing once the status holds a failure, so the one check after both opens is
    // enough.
    UText* patternText = utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
    URegularExpression* compiled = uregex_openUText(patternText, 0, &parseError, &status);
    utext_close(patternText);
    if (U_FAILURE(status) && compiled != nullptr) {
        uregex_close(compiled);
        compiled = nullptr;
    }
    return compiled;
}

// ICU's own default: enough for any match of constructs that backtrack in constant stack.
constexpr std::int64_t smallestStackBytes = std::int64_t{8} << 20;
// Per UTF-16 unit of a window: ICU saves a few 64-bit words per character for a repetition it
// cannot match in constant stack, well under this.
constexpr std::int64_t stackBytesPerUnit = 256;

// The backtracking stack ICU may use for a window of `units`: grows with the window, so no match
// that fits a window is refused for want of stack, up to what ICU can be given at all.
int32_t stackLimitFor(std::int64_t units) {
    const std::int64_t largest = std::numeric_limits<int32_t>::max();
    // Tested before multiplying, so the product below fits an int32_t: from 8,388,607 units on,
    // the limit is the largest value. Up to 32,768 units the 8 MiB floor applies, and 100,000
    // units give 25,600,000 bytes.
    if (units >= largest / stackBytesPerUnit) return static_cast<int32_t>(largest);
    return static_cast<int32_t>(std::max(smallestStackBytes, units * stackBytesPerUnit));
}

}  // namespace

SplitPattern SplitPattern::compile(std::string_view pattern, Form form) {
    if (pattern.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw SplitPatternError("U_INDEX_OUTOFBOUNDS_ERROR at offset 0");
    }
    // The pattern as written decides whether it compiles, and where an error lies.
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* compiled = compiledOrNull(pattern, parseError, status);
    if (compiled == nullptr) {
        throw SplitPatternError(std::string(u_errorName(status)) + " at offset " + std::to_string(parseError.offset));
    }
    if (form == Form::whiteSpaceAsSets) {
        if (const auto rewritten = withWhiteSpaceEscapesAsSets(pattern)) {
            UParseError ignored{};
            // A separate status and parse error keep a failure of the rewritten form from reaching
            // the caller; the pattern already compiled then stays in use.
            UErrorCode rewrittenStatus = U_ZERO_ERROR;
            if (URegularExpression* sets = compiledOrNull(*rewritten, ignored, rewrittenStatus)) {
                uregex_close(compiled);
                compiled = sets;
            }
        }
    }
    // uregex_close is the deleter, so the compiled pattern is closed when its last shared owner
    // goes.
    return SplitPattern(std::shared_ptr<URegularExpression>(compiled, uregex_close));
}

// A constructor that throws never reaches the destructor, so each failing step closes by hand what
// the earlier steps opened.
PatternMatcher::PatternMatcher(const SplitPattern& pattern, const SplitText& text) {
    UErrorCode status = U_ZERO_ERROR;
    matcher_ = uregex_clone(pattern.compiled_.get(), &status);
    if (U_FAILURE(status)) failMatch(status);
    text_ = utext_openUChars(nullptr, text.utf16().data(), text.unitCount(), &status);
    if (U_FAILURE(status)) {
        uregex_close(matcher_);
        failMatch(status);
    }
    uregex_setUText(matcher_, text_, &status);
    if (U_FAILURE(status)) {
        utext_close(text_);
        uregex_close(matcher_);
        failMatch(status);
    }
}

PatternMatcher::~PatternMatcher() {
    uregex_close(matcher_);
    utext_close(text_);
}

void PatternMatcher::appendMatches(UnitRange region, std::vector<UnitRange>& out) {
    // Comes before the region is set, because changing ICU's stack limit resets the matcher and
    // would discard the region.
    limitStack(region.length());
    UErrorCode status = U_ZERO_ERROR;
    uregex_setRegion64(matcher_, region.begin, region.end, &status);
    if (U_FAILURE(status)) failMatch(status);
    while (uregex_findNext(matcher_, &status)) {
        const std::int64_t begin = uregex_start64(matcher_, 0, &status);
        const std::int64_t end = uregex_end64(matcher_, 0, &status);
        if (U_FAILURE(status)) failMatch(status);
        out.push_back(UnitRange{begin, end});
    }
    // The loop also ends when ICU fails, so this check tells a failed search from one that ran out
    // of matches.
    if (U_FAILURE(status)) failMatch(status);
}

void PatternMatcher::limitStack(std::int64_t units) {
    const int32_t limit = stackLimitFor(units);
    // Skips the ICU call for an unchanged limit, which is the usual case for regions small enough
    // to get the floor.
    if (limit == stackLimit_) return;
    UErrorCode status = U_ZERO_ERROR;
    uregex_setStackLimit(matcher_, limit, &status);
    if (U_FAILURE(status)) failMatch(status);
    stackLimit_ = limit;
}

void PatternMatcher::startWindow(std::int64_t regionBegin, std::int64_t windowEnd, std::int64_t from) {
    limitStack(windowEnd - from);
    UErrorCode status = U_ZERO_ERROR;
    // The region starts at regionBegin although the search starts at from, so look-behind and
    // anchors still see the text between them.
    uregex_setRegionAndStart(matcher_, regionBegin, windowEnd, from, &status);
    if (U_FAILURE(status)) failMatch(status);
}

std::optional<UnitRange> PatternMatcher::nextInWindow(bool& reachedWindowEnd) {
    UErrorCode status = U_ZERO_ERROR;
    const bool found = uregex_findNext(matcher_, &status);
    if (U_FAILURE(status)) failMatch(status);
    // Read before the return for no match, since a miss that touched the window's end may become a
    // match in a longer window.
    reachedWindowEnd = uregex_hitEnd(matcher_, &status);
    if (!found) return std::nullopt;
    const std::int64_t begin = uregex_start64(matcher_, 0, &status);
    const std::int64_t end = uregex_end64(matcher_, 0, &status);
    if (U_FAILURE(status)) failMatch(status);
    return UnitRange{begin, end};
}

// The cursor marks the end of what is already covered. For region 0 to 10 with matches 2-4, 5-5
// and 7-9, the pieces are 0-2, 2-4, 4-5, 5-7, 7-9 and 9-10.
void appendIsolatedPieces(PatternMatcher& matcher, UnitRange region, std::vector<UnitRange>& out,
                          std::vector<UnitRange>& scratch) {
    if (region.length() <= 0) return;
    // appendMatches only appends, so matches left from an earlier region would otherwise be cut
    // again.
    scratch.clear();
    matcher.appendMatches(region, scratch);
    std::int64_t cursor = region.begin;
    for (const UnitRange& match : scratch) {
        if (cursor < match.begin) out.push_back(UnitRange{cursor, match.begin});
        if (match.length() > 0) out.push_back(match);
        cursor = match.end;
    }
    if (cursor < region.end) out.push_back(UnitRange{cursor, region.end});
}

// Without patterns the starting piece is returned as it is, even for an empty text; with at least
// one pattern an empty text gives no pieces.
std::vector<UnitRange> isolatedPiecesInSequence(const std::vector<SplitPattern>& patterns, const SplitText& text) {
    std::vector<UnitRange> pieces{UnitRange{0, text.unitCount()}};
    std::vector<UnitRange> next;
    std::vector<UnitRange> scratch;
    for (const SplitPattern& pattern : patterns) {
        // One clone serves all pieces of this round; appendMatches sets a new region for each.
        PatternMatcher matcher(pattern, text);
        next.clear();
        for (const UnitRange& piece : pieces) appendIsolatedPieces(matcher, piece, next, scratch);
        pieces.swap(next);
    }
    return pieces;
}

}  // namespace corvane
