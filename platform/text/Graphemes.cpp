/*
 * Segments UTF-8 text with ICU and returns string_view slices of the caller's buffer, so the
 * results are usable only while those bytes live. Cluster cutting walks ICU's character break
 * iterator, while trimming and splitting share one decoding step that reads a scalar and moves a
 * byte offset past it. A malformed sequence decodes to a negative value, which counts as not white
 * space and so stays in the output.
 */
#include "platform/text/Graphemes.hpp"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace corvane {
namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// The scalar at `offset` and the offset after it; a negative scalar for an invalid sequence.
UChar32 scalarAt(std::string_view text, std::size_t& offset) {
    // `offset` must be below text.size(), since U8_NEXT reads a byte before any bounds test; it
    // moves at least one byte on, so the callers' loops end.
    UChar32 scalar = 0;
    auto position = static_cast<std::int32_t>(offset);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), position, static_cast<std::int32_t>(text.size()),
            scalar);
    offset = static_cast<std::size_t>(position);
    return scalar;
}

bool isWhiteSpaceScalar(UChar32 scalar) { return scalar >= 0 && u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE); }

}  // namespace

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> clusters;
    if (text.empty()) return clusters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> breaks(
        U_SUCCESS(status) ? icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status) : nullptr);
    if (U_FAILURE(status) || !breaks) {
        // Without ICU's rules every byte counts as one character: never merges what should stay apart.
        for (std::size_t i = 0; i < text.size(); ++i) clusters.push_back(text.substr(i, 1));
        return clusters;
    }
    // ICU indexes a UTF-8 UText in bytes, so the boundaries below serve directly as substr
    // offsets.
    breaks->setText(utext.get(), status);
    std::int32_t start = breaks->first();
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        clusters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    return clusters;
}

std::size_t graphemeCount(std::string_view text) { return graphemeClusters(text).size(); }

std::string_view trimmedUnicodeWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isWhiteSpaceScalar(scalarAt(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    // end moves only past scalars that are not white space, so inner spaces survive: "  a b "
    // gives begin 2 and end 5, hence "a b".
    for (std::size_t offset = begin; offset < text.size();) {
        if (!isWhiteSpaceScalar(scalarAt(text, offset))) end = offset;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitAtUnicodeWhiteSpace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pieceStart = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t scalarStart = offset;
        if (isWhiteSpaceScalar(scalarAt(text, offset))) {
            // Inside a run of white space scalarStart equals pieceStart, so no empty piece is
            // pushed.
            if (scalarStart > pieceStart) pieces.push_back(text.substr(pieceStart, scalarStart - pieceStart));
            pieceStart = offset;
        }
    }
    if (text.size() > pieceStart) pieces.push_back(text.substr(pieceStart));
    return pieces;
}

}  // namespace corvane
