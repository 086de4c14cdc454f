#include "tokenizers/split/SplitPattern.hpp"

#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <limits>

namespace corvane {

namespace {

[[noreturn]] void failMatch(UErrorCode status) {
    throw SplitPatternError(std::string(u_errorName(status)) + " while matching");
}

}  // namespace

SplitPattern SplitPattern::compile(std::string_view pattern) {
    if (pattern.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw SplitPatternError("U_INDEX_OUTOFBOUNDS_ERROR at offset 0");
    }
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    UText* patternText = utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
    URegularExpression* compiled = uregex_openUText(patternText, 0, &parseError, &status);
    utext_close(patternText);
    if (U_FAILURE(status)) {
        if (compiled != nullptr) uregex_close(compiled);
        throw SplitPatternError(std::string(u_errorName(status)) + " at offset " + std::to_string(parseError.offset));
    }
    return SplitPattern(std::shared_ptr<URegularExpression>(compiled, uregex_close));
}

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
    UErrorCode status = U_ZERO_ERROR;
    uregex_setRegion64(matcher_, region.begin, region.end, &status);
    if (U_FAILURE(status)) failMatch(status);
    while (uregex_findNext(matcher_, &status)) {
        const std::int64_t begin = uregex_start64(matcher_, 0, &status);
        const std::int64_t end = uregex_end64(matcher_, 0, &status);
        if (U_FAILURE(status)) failMatch(status);
        out.push_back(UnitRange{begin, end});
    }
    if (U_FAILURE(status)) failMatch(status);
}

void appendIsolatedPieces(PatternMatcher& matcher, UnitRange region, std::vector<UnitRange>& out,
                          std::vector<UnitRange>& scratch) {
    if (region.length() <= 0) return;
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

std::vector<UnitRange> isolatedPiecesInSequence(const std::vector<SplitPattern>& patterns, const SplitText& text) {
    std::vector<UnitRange> pieces{UnitRange{0, text.unitCount()}};
    std::vector<UnitRange> next;
    std::vector<UnitRange> scratch;
    for (const SplitPattern& pattern : patterns) {
        PatternMatcher matcher(pattern, text);
        next.clear();
        for (const UnitRange& piece : pieces) appendIsolatedPieces(matcher, piece, next, scratch);
        pieces.swap(next);
    }
    return pieces;
}

}  // namespace corvane
