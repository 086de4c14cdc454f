// Token keys and the class map, on ICU's normalisers, character properties and case mapping.
#include "deepseek-v41/engram/DeepSeekV41EngramTokenMap.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <stdexcept>
#include <unordered_map>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane::DeepSeekV41EngramTokenMap {

// Defined outside the unnamed namespace because the header declares this type. References handed
// out stay good while the memo lives, since unordered_map does not move its elements when it
// rehashes.
class LowerCaseMemo {
public:
    const icu::UnicodeString& lower(UChar32 scalar) {
        const auto found = memo_.find(scalar);
        if (found != memo_.end()) return found->second;
        // The scalar is mapped without its neighbours, so rules that look at context do not apply:
        // a capital sigma becomes σ even at the end of a word.
        const icu::UnicodeString one(scalar);
        UChar buffer[32];
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = u_strToLower(buffer, 32, one.getBuffer(), one.length(), "", &status);
        // A mapping that fails, one longer than 32 UTF-16 units included, leaves the scalar as it
        // was, and that result is memoised too.
        icu::UnicodeString lowered = U_SUCCESS(status) ? icu::UnicodeString(buffer, length) : one;
        return memo_.emplace(scalar, std::move(lowered)).first->second;
    }

private:
    std::unordered_map<UChar32, icu::UnicodeString> memo_;
};

namespace {

const icu::Normalizer2& normalizer(bool compatibilityComposition) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        compatibilityComposition ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || n == nullptr) {
        throw DeepSeekV4Error::configuration(std::string("the Unicode normaliser is unavailable: ") +
                                             u_errorName(status));
    }
    return *n;
}

bool isMark(UChar32 c) {
    const auto type = static_cast<UCharCategory>(u_charType(c));
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Narrower than the trimming test in normalize: a vertical tab inside the text is kept, while one
// at either end is trimmed off.
bool isCollapsedSpace(UChar32 c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }

// Private-use scalar without the White_Space property, so a key that is one space gets through the
// trim; it is turned back into a space when the result is built.
constexpr UChar32 lonelySpace = 0xE000;

}  // namespace

std::string normalize(std::string_view text) {
    LowerCaseMemo memo;
    return normalize(text, memo);
}

std::string normalize(std::string_view text, LowerCaseMemo& memo) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Composing for compatibility first turns a full-width Ａ into A; decomposing next splits é
    // into e and U+0301 so that the accent can be dropped as a mark. One status check covers both
    // calls, as ICU does nothing once the status holds a failure.
    icu::UnicodeString composed = normalizer(true).normalize(input, status);
    icu::UnicodeString decomposed = normalizer(false).normalize(composed, status);
    if (U_FAILURE(status)) {
        throw DeepSeekV4Error::configuration(std::string("Unicode normalisation failed: ") + u_errorName(status));
    }
    // Marks dropped, each remaining scalar lower-cased on its own (marks it yields stay).
    icu::UnicodeString lowered;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
        const UChar32 c = decomposed.char32At(i);
        if (!isMark(c)) lowered.append(memo.lower(c));
    }
    // Runs of tab, line feed, carriage return and space become one space.
    std::vector<UChar32> scalars;
    bool inRun = false;
    for (int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
        const UChar32 c = lowered.char32At(i);
        const bool space = isCollapsedSpace(c);
        if (!space || !inRun) scalars.push_back(space ? UChar32{0x20} : c);
        inRun = space;
    }
    // Has to sit between the collapse and the trim. A line feed, two spaces and one space all
    // arrive here as a single space and so share a key; trimmed to nothing, each would fall back
    // to its own decoded text in keyWith.
    if (scalars.size() == 1 && scalars[0] == 0x20) scalars[0] = lonelySpace;
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && u_hasBinaryProperty(scalars[begin], UCHAR_WHITE_SPACE)) ++begin;
    while (end > begin && u_hasBinaryProperty(scalars[end - 1], UCHAR_WHITE_SPACE)) --end;
    icu::UnicodeString result;
    for (std::size_t i = begin; i < end; ++i) result.append(scalars[i] == lonelySpace ? UChar32{0x20} : scalars[i]);
    std::string utf8;
    result.toUTF8String(utf8);
    return utf8;
}

namespace {

// A decoding that contains U+FFFD keys by its raw form, left un-normalised, because different
// broken byte sequences can decode to the same text.
std::string keyWith(const KeySource& source, std::int64_t id, LowerCaseMemo& memo) {
    const std::string decoded = source.decode(id);
    if (decoded.find("\xEF\xBF\xBD") != std::string::npos) {
        std::optional<std::string> raw = source.rawForm(id);
        if (!raw) {
            throw DeepSeekV4Error::configuration("token id " + std::to_string(id) +
                                                 " has no raw form to key the Engram map by");
        }
        return *std::move(raw);
    }
    std::string normalised = normalize(decoded, memo);
    // Text that normalises to nothing, such as a lone combining accent, keys by its decoding, so
    // such tokens do not all fall into one class.
    return normalised.empty() ? decoded : normalised;
}

}  // namespace

std::string key(const KeySource& source, std::int64_t id) {
    LowerCaseMemo memo;
    return keyWith(source, id, memo);
}

// Numbers classes from 0 in order of first appearance, so ids with keys a, b, a, c get 0, 1, 0, 2
// and classCount is 3. Visiting the ids in another order would renumber the classes.
Map build(const KeySource& source, std::optional<std::int64_t> expectedClassCount) {
    const std::int64_t n = source.size();
    if (n < 1) throw DeepSeekV4Error::configuration("the Engram token map needs a non-empty vocabulary");
    Map map;
    map.compressedIDs.reserve(static_cast<std::size_t>(n));
    std::unordered_map<std::string, std::int32_t> classes;
    classes.reserve(static_cast<std::size_t>(n));
    LowerCaseMemo memo;
    for (std::int64_t id = 0; id < n; ++id) {
        // Read before the insertion: a new key takes the current size as its number, while emplace
        // leaves a known key's number alone.
        const auto next = static_cast<std::int32_t>(classes.size());
        map.compressedIDs.push_back(classes.emplace(keyWith(source, id, memo), next).first->second);
    }
    map.classCount = static_cast<std::int64_t>(classes.size());
    if (expectedClassCount && *expectedClassCount != map.classCount) {
        throw DeepSeekV4Error::configuration("the Engram token map produced " + std::to_string(map.classCount) +
                                             " compressed classes; the released Engram hash geometry is derived from " +
                                             std::to_string(*expectedClassCount));
    }
    return map;
}

Map build(const DeepSeekV4Vocabulary& vocabulary, std::optional<std::int64_t> expectedClassCount) {
    return build(VocabularyKeySource(vocabulary), expectedClassCount);
}

std::int64_t VocabularyKeySource::size() const { return vocabulary_.vocabularySize(); }

std::string VocabularyKeySource::decode(std::int64_t id) const {
    const std::int64_t ids[] = {id};
    return vocabulary_.decode(ids);
}

std::optional<std::string> VocabularyKeySource::rawForm(std::int64_t id) const { return vocabulary_.tokenString(id); }

}  // namespace corvane::DeepSeekV41EngramTokenMap
