/*
 * Builds a byte-level BPE vocabulary from the text of a tokenizer.json, refusing a file whose
 * settings differ from those handled here, and converts between text and ids. The constructor does
 * the checking and fills the lookup tables, which the const methods then read. Encoding refuses
 * text that holds an added token's content, cuts the rest by the split patterns, and gives each
 * piece a whole-word id or merges its bytes. Added tokens are reached by their content through
 * structuralTokenID. Decoding gathers the bytes of neighbouring base tokens before turning them
 * into text.
 */
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

#include "platform/json/StrictReader.hpp"
#include "platform/text/Utf8Validity.hpp"
#include "tokenizers/TokenizerFileCap.hpp"
#include "tokenizers/bpe/ByteLevelAlphabet.hpp"
#include "tokenizers/bpe/PendingBytes.hpp"
#include "tokenizers/split/SplitText.hpp"
#include "tokenizers/split/WindowedSplit.hpp"

#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>
#include <utility>

namespace corvane {

namespace {

using Json = nlohmann::json;

// Being noreturn, it lets callers go on without an else: structuralTokenID ends in this call and
// needs no return after it.
[[noreturn]] void refuseV4Vocabulary(std::string message) { throw VocabularyError::invalid(std::move(message)); }

// A JSON number (not a boolean) with a whole value that fits a signed 64-bit integer: 7 and 7.0
// pass, 7.5, "7" and true do not.
std::optional<std::int64_t> wholeNumber(const Json& value) {
    // The library counts unsigned numbers as integers too, so they are tested inside this branch;
    // 2^63 read as signed would not keep its value.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // The lower bound itself is allowed, because -2^63 is exactly a double and fits.
        // Converting a double outside the range would be undefined behaviour, so the test must
        // come before the cast.
        const double d = value.get<double>();
        // 2^63 is the first double that no longer fits.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Null stands for an absent key and also for a value that is not an object. A key present with a
// JSON null gives a non-null pointer instead, a difference checkSchema relies on. The pointer
// refers into the document and is valid only as long as that is.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// This test and the three after it answer false for an absent member, so a missing setting is
// refused just like a wrong one.
bool isString(const Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}
bool isFalse(const Json* value) { return value != nullptr && value->is_boolean() && !value->get<bool>(); }
bool isBoolean(const Json* value) { return value != nullptr && value->is_boolean(); }
bool isNullOrEmpty(const Json* value) {
    return value != nullptr &&
           (value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty()));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "Ġhi" is the four bytes C4 A0
// 68 69 and counts as three.
std::size_t v4ScalarCount(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// Each setting must be present with a value the encoder below can honour; leaving one out is not
// taken as a default. The schema lambda always throws, so a pointer tested on one line may be
// dereferenced on the next.
void checkSchema(const Json& root) {
    const auto schema = [] {
        refuseV4Vocabulary("the verified tokenizer is not the supported no-dropout byte-level BPE schema");
    };
    if (!isString(member(root, "version"), "1.0")) schema();
    const Json* model = member(root, "model");
    if (model == nullptr || !model->is_object()) schema();
    if (!isString(member(*model, "type"), "BPE")) schema();
    const Json* dropout = member(*model, "dropout");
    if (dropout == nullptr || !dropout->is_null()) schema();
    const Json* unknown = member(*model, "unk_token");
    if (unknown == nullptr || !unknown->is_null()) schema();
    if (!isNullOrEmpty(member(*model, "continuing_subword_prefix"))) schema();
    if (!isNullOrEmpty(member(*model, "end_of_word_suffix"))) schema();
    if (!isFalse(member(*model, "fuse_unk"))) schema();
    if (!isFalse(member(*model, "byte_fallback"))) schema();
}

// The three split patterns, after checking the pre-tokenizer sequence and the decoder.
std::vector<std::string> checkedPatterns(const Json& root) {
    const Json* pre = member(root, "pre_tokenizer");
    const Json* steps = pre == nullptr ? nullptr : member(*pre, "pretokenizers");
    // The tests run left to right, so each pointer is checked before it is used. Accepting exactly
    // four steps is what makes the fixed indices 0 to 3 below valid.
    if (pre == nullptr || !pre->is_object() || !isString(member(*pre, "type"), "Sequence") || steps == nullptr ||
        !steps->is_array() || steps->size() != 4 ||
        !std::all_of(steps->begin(), steps->end(), [](const Json& s) { return s.is_object(); })) {
        refuseV4Vocabulary("the byte-level pre-tokenizer sequence is missing");
    }
    std::vector<std::string> patterns;
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& split = (*steps)[i];
        const Json* pattern = member(split, "pattern");
        const Json* regex = pattern == nullptr ? nullptr : member(*pattern, "Regex");
        // A split whose pattern is given under another key than Regex is refused, as is one that
        // drops or inverts its matches.
        if (!isString(member(split, "type"), "Split") || !isString(member(split, "behavior"), "Isolated") ||
            !isFalse(member(split, "invert")) || regex == nullptr || !regex->is_string()) {
            refuseV4Vocabulary("pre-tokenizer split " + std::to_string(i) + " is unsupported");
        }
        patterns.push_back(regex->get<std::string>());
    }
    // Both options must be off because encode adds no leading space and cuts by the three patterns
    // alone.
    const Json& last = (*steps)[3];
    if (!isString(member(last, "type"), "ByteLevel") || !isFalse(member(last, "add_prefix_space")) ||
        !isFalse(member(last, "use_regex"))) {
        refuseV4Vocabulary("the final byte-level pre-tokenizer is unsupported");
    }
    const Json* decoder = member(root, "decoder");
    if (decoder == nullptr || !isString(member(*decoder, "type"), "ByteLevel")) {
        refuseV4Vocabulary("the tokenizer has no byte-level decoder");
    }
    return patterns;
}

}  // namespace

DeepSeekV4Vocabulary DeepSeekV4Vocabulary::fromFile(const std::string& path) {
    return DeepSeekV4Vocabulary(readWholeFile(path, tokenizerFileCap));
}

// The stages depend on their order: ids are proved dense before they index vectors, added tokens
// are known before undecodable base strings are judged, and tokenIDs_ is complete before symbolOf
// reads it. Any failed check throws, so a half-built vocabulary is never handed out. The merge
// rules are views into root, which must stay unchanged until the merge table is filled.
DeepSeekV4Vocabulary::DeepSeekV4Vocabulary(std::string_view tokenizerJson) {
    Json root;
    try {
        root = parseBoundedJSON<Json>(tokenizerJson);
    } catch (const StrictReadError&) {
        refuseV4Vocabulary("tokenizer.json is not a JSON object");
    }
    if (!root.is_object()) refuseV4Vocabulary("tokenizer.json is not a JSON object");
    checkSchema(root);
    // checkSchema has shown that this member exists; for a missing key the operator would insert a
    // null.
    const Json& model = root["model"];

    // The base vocabulary.
    const Json* vocab = member(model, "vocab");
    if (vocab == nullptr || !vocab->is_object() || vocab->empty())
        refuseV4Vocabulary("the BPE vocabulary is empty or malformed");
    const auto count = static_cast<std::int64_t>(vocab->size());
    // The pointers refer to key strings held by root, so nothing is copied until the ids have
    // passed.
    std::vector<const std::string*> stringOfID(static_cast<std::size_t>(count), nullptr);
    bool idsValid = true;
    bool idsContiguous = true;
    std::unordered_set<std::int64_t> seenIDs;
    for (const auto& [text, idValue] : vocab->items()) {
        const auto id = wholeNumber(idValue);
        // Ids that are too large enter the set as well, so two strings sharing such an id are
        // reported as duplicates rather than as a gap.
        if (!id || *id < 0 || !seenIDs.insert(*id).second) {
            idsValid = false;
            break;
        }
        // As the ids are distinct and not negative, having all of them below count proves that
        // each slot is filled. Three strings with ids 0, 1 and 3 fail here on the 3, and once the
        // checks below pass no pointer in stringOfID is null.
        if (*id >= count) {
            idsContiguous = false;
        } else {
            stringOfID[static_cast<std::size_t>(*id)] = &text;
        }
    }
    if (!idsValid) refuseV4Vocabulary("the BPE vocabulary has duplicate or invalid ids");
    if (!idsContiguous) refuseV4Vocabulary("the BPE vocabulary ids are not contiguous from zero");
    baseTokenCount_ = count;
    baseTokens_.reserve(static_cast<std::size_t>(count));
    ByteStringMap<std::int64_t> baseIDs;
    baseIDs.reserve(static_cast<std::size_t>(count));
    // Copying in id order makes a token's position in baseTokens_ its id.
    for (std::int64_t id = 0; id < count; ++id) {
        baseTokens_.push_back(*stringOfID[static_cast<std::size_t>(id)]);
        baseIDs.emplace(baseTokens_.back(), id);
    }

    // The added tokens.
    const Json* added = member(root, "added_tokens");
    if (added == nullptr || !added->is_array() ||
        !std::all_of(added->begin(), added->end(), [](const Json& t) { return t.is_object(); })) {
        refuseV4Vocabulary("tokenizer.json has no added-token table");
    }
    std::set<std::string> addedContents;
    for (const Json& token : *added) {
        const Json* idValue = member(token, "id");
        const auto id = idValue == nullptr ? std::nullopt : wholeNumber(*idValue);
        const Json* content = member(token, "content");
        // Either value of normalized and special is accepted, and neither is stored. Options that
        // would make matching depend on the surrounding text must be false.
        if (!id || *id < 0 || content == nullptr || !content->is_string() ||
            content->get_ref<const std::string&>().empty() || !isFalse(member(token, "single_word")) ||
            !isFalse(member(token, "lstrip")) || !isFalse(member(token, "rstrip")) ||
            !isBoolean(member(token, "normalized")) || !isBoolean(member(token, "special"))) {
            refuseV4Vocabulary("the added-token table is malformed");
        }
        const std::string& text = content->get_ref<const std::string&>();
        // An added token may repeat a base token, but then id and string must agree in both
        // directions: this test starts from the id, and the one on baseIDs below starts from the
        // string.
        if (*id < count && baseTokens_[static_cast<std::size_t>(*id)] != text) {
            refuseV4Vocabulary("added token id " + std::to_string(*id) + " disagrees with the BPE vocabulary");
        }
        if (addedTokensByID_.contains(*id) || addedContents.contains(text)) {
            refuseV4Vocabulary("the added-token table contains duplicates");
        }
        if (const auto base = baseIDs.find(text); base != baseIDs.end() && base->second != *id) {
            refuseV4Vocabulary("added token id " + std::to_string(*id) + " reuses the string of BPE vocabulary id " +
                               std::to_string(base->second));
        }
        addedTokensByID_.emplace(*id, text);
        addedContents.insert(text);
    }

    // Every id from 0 to the largest one must be taken.
    std::int64_t maxID = count - 1;
    // Added ids are unique, so their number above the base range equals the width of that range
    // only when there is no gap. With 100 base tokens, added ids 5, 100 and 101 give 101 - 100 + 1
    // = 2 and a count of 2; ids 100 and 102 give 3 against 2 and are refused.
    std::int64_t addedAbove = 0;
    for (const auto& [id, text] : addedTokensByID_) {
        maxID = std::max(maxID, id);
        if (id >= count) ++addedAbove;
    }
    if (maxID - count + 1 != addedAbove) refuseV4Vocabulary("the complete tokenizer ids are not contiguous");
    vocabularySize_ = maxID + 1;

    // The merge rules, checked on the spelt strings.
    const Json* merges = member(model, "merges");
    if (merges == nullptr || !merges->is_array() ||
        !std::all_of(merges->begin(), merges->end(), [](const Json& m) { return m.is_string(); })) {
        refuseV4Vocabulary("the BPE merge table is malformed");
    }
    // Both halves are views into the merge strings held by root, not copies.
    struct Rule {
        std::string_view left;
        std::string_view right;
    };
    // Multiplying one hash by 31 makes the order of the halves matter. Pairs whose hashes collide
    // are still told apart by comparison.
    struct RuleHash {
        std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
            return std::hash<std::string_view>{}(p.first) * 31 + std::hash<std::string_view>{}(p.second);
        }
    };
    std::vector<Rule> rules;
    rules.reserve(merges->size());
    std::unordered_set<std::pair<std::string_view, std::string_view>, RuleHash> seenRules;
    seenRules.reserve(merges->size());
    std::string joined;
    for (std::size_t i = 0; i < merges->size(); ++i) {
        const std::string& line = (*merges)[i].get_ref<const std::string&>();
        const std::size_t space = line.find(' ');
        // The first space separates the halves, and neither half may be empty.
        if (space == std::string::npos || space == 0 || space + 1 == line.size()) {
            refuseV4Vocabulary("BPE merge " + std::to_string(i) + " is malformed");
        }
        const std::string_view left = std::string_view(line).substr(0, space);
        const std::string_view right = std::string_view(line).substr(space + 1);
        joined.assign(left);
        joined.append(right);
        // Requiring the joined string to be a base token lets the loop that fills mergeRanks_ look
        // it up later without testing the result.
        if (!seenRules.emplace(left, right).second || !baseIDs.contains(std::string_view(joined))) {
            refuseV4Vocabulary("BPE merge " + std::to_string(i) + " is duplicated or produces no vocabulary token");
        }
        rules.push_back(Rule{left, right});
    }

    // The splitters keep the order of the pre-tokenizer steps. Compiling them here makes a bad
    // pattern fail at load rather than at the first encode.
    for (const std::string& pattern : checkedPatterns(root)) {
        try {
            splitters_.push_back(SplitPattern::compile(pattern));
        } catch (const SplitPatternError& e) {
            refuseV4Vocabulary(std::string("a byte-level pre-tokenizer regex did not compile: ") + e.what());
        }
    }

    // Every base string outside the added tokens must spell bytes.
    baseBytes_.resize(static_cast<std::size_t>(count));
    baseDecodable_.assign(static_cast<std::size_t>(count), true);
    for (std::int64_t id = 0; id < count; ++id) {
        const std::string& text = baseTokens_[static_cast<std::size_t>(id)];
        std::string& bytes = baseBytes_[static_cast<std::size_t>(id)];
        const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int64_t>(text.size());
        std::int64_t next = 0;
        while (next < length) {
            UChar32 scalar = 0;
            // U8_NEXT moves next past the character and sets a negative scalar for ill-formed
            // UTF-8, which then counts as undecodable.
            U8_NEXT(data, next, length, scalar);
            const auto b = scalar < 0 ? std::nullopt : byteLevel::byteOfScalar(static_cast<char32_t>(scalar));
            if (!b) {
                baseDecodable_[static_cast<std::size_t>(id)] = false;
                break;
            }
            bytes.push_back(static_cast<char>(*b));
        }
        // An added token may use characters outside the alphabet, because decode writes its text
        // directly instead of going through bytes.
        if (!baseDecodable_[static_cast<std::size_t>(id)] && !addedTokensByID_.contains(id)) {
            refuseV4Vocabulary("BPE token id " + std::to_string(id) +
                               " cannot be decoded by the declared byte-level alphabet");
        }
    }

    // The fields.
    tokenIDs_ = std::move(baseIDs);
    // Overwriting cannot change a base id, since an added token that shares a base string was
    // required to share its id too.
    for (const auto& [id, text] : addedTokensByID_) tokenIDs_.insert_or_assign(text, id);
    for (const auto& [id, text] : addedTokensByID_) addedTokenContents_.push_back(text);
    // Longest first, so that when one content contains another, encode names the longer one in its
    // error. The contents are unique, so comparing bytes settles every tie.
    std::sort(addedTokenContents_.begin(), addedTokenContents_.end(), [](const std::string& a, const std::string& b) {
        const std::size_t na = v4ScalarCount(a);
        const std::size_t nb = v4ScalarCount(b);
        return na != nb ? na > nb : a < b;
    });

    // Encoding works on raw bytes: the base vocabulary's lookups, keyed by what the spelt strings
    // stand for. Added contents stay out: one spelt in the byte-level alphabet ("Ġhi") would
    // otherwise be reached from plain text (" hi") that holds none of its literal text.
    wordIDs_.reserve(static_cast<std::size_t>(count));
    for (std::int64_t id = 0; id < count; ++id) {
        if (baseDecodable_[static_cast<std::size_t>(id)])
            wordIDs_.insert_or_assign(baseBytes_[static_cast<std::size_t>(id)], id);
    }
    // Numbers the parts a word can consist of: base tokens keep their ids, and a single byte
    // without a base token gets count plus its value. With 1000 base tokens, a missing byte 0x41
    // becomes symbol 1065. A longer string that is no base token has no symbol.
    const auto symbolOf = [&](std::string_view text) -> std::optional<std::int64_t> {
        if (const auto found = tokenIDs_.find(text); found != tokenIDs_.end() && found->second < count &&
                                                     baseTokens_[static_cast<std::size_t>(found->second)] == text) {
            return found->second;
        }
        const auto bytes = byteLevel::unspelt(text);
        if (bytes && bytes->size() == 1) return count + static_cast<std::uint8_t>((*bytes)[0]);
        return std::nullopt;
    };
    // Each byte gets a symbol, so merging can start on any word. A spelling stands for exactly one
    // byte, which is why the optional is dereferenced untested. Whether the byte also has a base
    // id of its own is recorded apart, in loneByteIDs_.
    for (int b = 0; b < 256; ++b) {
        const std::string_view spelling = byteLevel::spellingOfByte(static_cast<std::uint8_t>(b));
        byteSymbols_[static_cast<std::size_t>(b)] = *symbolOf(spelling);
        if (const auto found = tokenIDs_.find(spelling); found != tokenIDs_.end() && found->second < count) {
            loneByteIDs_[static_cast<std::size_t>(b)] = found->second;
        }
    }
    // Rules whose halves can never be parts of a word are left out: they cannot fire.
    // Symbols and ranks are kept in 32 bits; no real vocabulary comes near.
    if (count > bpe::PairTable::idLimit - 256 || static_cast<std::int64_t>(rules.size()) > bpe::PairTable::idLimit) {
        refuseV4Vocabulary("the BPE vocabulary is empty or malformed");
    }
    mergeRanks_ = bpe::PairTable(rules.size());
    // The rank is the rule's position in the file, with skipped rules counted too, so leaving some
    // out does not change the order of the others.
    for (std::size_t rank = 0; rank < rules.size(); ++rank) {
        const auto left = symbolOf(rules[rank].left);
        const auto right = symbolOf(rules[rank].right);
        if (!left || !right) continue;
        joined.assign(rules[rank].left);
        joined.append(rules[rank].right);
        const std::int64_t merged = tokenIDs_.find(std::string_view(joined))->second;
        mergeRanks_.insert(*left, *right, bpe::Merge{static_cast<std::int64_t>(rank), merged});
    }
}

// A symbol below the base count is already an id. Any other is a lone byte, recovered by
// subtraction: with 1000 base tokens, symbol 1065 is byte 65. A byte without an id makes the
// encode fail instead of vanishing from the result.
std::int64_t DeepSeekV4Vocabulary::lookUpFinalSymbol(std::int64_t symbol) const {
    if (symbol < baseTokenCount_) return symbol;
    const auto& id = loneByteIDs_[static_cast<std::size_t>(symbol - baseTokenCount_)];
    if (!id) refuseV4Vocabulary("the BPE merge result is absent from the verified vocabulary");
    return *id;
}

// Tries the whole piece first, which settles it with a single lookup. Otherwise it starts from one
// symbol per byte, merges neighbours through mergeRanks_ and appends what remains in text order.
// The merger comes from the caller, so one object serves all pieces of an encode call.
void DeepSeekV4Vocabulary::appendWordIDs(std::string_view word, std::vector<std::int64_t>& ids,
                                         bpe::Merger& merger) const {
    if (const auto whole = wordIDs_.find(word); whole != wordIDs_.end()) {
        ids.push_back(whole->second);
        return;
    }
    // The cast is needed because char may be signed, and byte 0xC4 would then give a negative
    // index.
    merger.start(word.size(), [&](std::size_t i) { return byteSymbols_[static_cast<std::uint8_t>(word[i])]; });
    merger.run(
        [&](const bpe::Part& left, const bpe::Part& right) { return mergeRanks_.mergeOf(left.token, right.token); });
    for (const bpe::Part& part : merger.parts()) ids.push_back(lookUpFinalSymbol(part.token));
}

// Validity and added contents are checked on the whole text before it is split, because a split
// could cut a content into pieces that no longer match it. An added content is refused whether or
// not its token is marked special. The ids are local, so a throw hands out no partial list.
std::vector<std::int64_t> DeepSeekV4Vocabulary::encode(std::string_view text) const {
    if (!isWellFormedUtf8(text)) refuseV4Vocabulary("text is not valid UTF-8");
    for (const std::string& content : addedTokenContents_) {
        if (text.find(content) != std::string_view::npos) {
            throw VocabularyError::unsupportedText("message text contains tokenizer control '" + content +
                                                   "'; controls may only be inserted by the typed V4 chat template");
        }
    }
    std::vector<std::int64_t> ids;
    if (text.empty()) return ids;

    // Each piece is merged as the split hands it on, while its text is still in cache.
    class Merging final : public SplitPieceSink {
    public:
        Merging(const DeepSeekV4Vocabulary& vocabulary, const SplitText& prepared, std::vector<std::int64_t>& ids)
            : vocabulary_(vocabulary), text_(prepared.utf8()), cursor_(prepared), ids_(ids) {}
        // The split reports ranges in its own units, so both ends are converted to byte offsets
        // before the text is sliced. Each piece is merged alone, so no token crosses a piece
        // boundary; an empty piece adds nothing.
        void take(UnitRange piece, bool) override {
            const std::size_t begin = cursor_.byteOffset(piece.begin);
            const std::size_t end = cursor_.byteOffset(piece.end);
            if (end > begin) vocabulary_.appendWordIDs(text_.substr(begin, end - begin), ids_, merger_);
        }

    private:
        const DeepSeekV4Vocabulary& vocabulary_;
        std::string_view text_;
        ByteOffsetCursor cursor_;
        std::vector<std::int64_t>& ids_;
        bpe::Merger merger_;
    };

    // Rarely exceeded (ordinary text takes two and a half bytes or more per id), so a long text is
    // not copied to a larger array on the way; capacity never written costs no memory.
    ids.reserve(text.size() / 2 + 16);
    // The sink holds a view of this object's text, so it is declared first and destroyed after the
    // sink.
    const SplitText prepared(text);
    Merging merging(*this, prepared, ids);
    // A pattern can compile and still fail while running, so that failure is turned into the
    // class's own error here as well.
    try {
        WindowedSplit split(splitters_, prepared);
        split.run(merging);
    } catch (const SplitPatternError& e) {
        refuseV4Vocabulary(std::string("a byte-level pre-tokenizer split failed: ") + e.what());
    }
    return ids;
}

// tokenIDs_ holds base strings too, so a hit is confirmed against the added table: a base token
// that was not declared as added is refused although its string is known.
std::int64_t DeepSeekV4Vocabulary::structuralTokenID(std::string_view content) const {
    if (const auto found = tokenIDs_.find(content); found != tokenIDs_.end()) {
        const auto added = addedTokensByID_.find(found->second);
        if (added != addedTokensByID_.end() && added->second == content) return found->second;
    }
    refuseV4Vocabulary("the verified tokenizer does not declare structural token '" + std::string(content) + "'");
}

// An id outside the vocabulary does not throw; it becomes a visible marker that contains the
// number.
std::string DeepSeekV4Vocabulary::decode(std::span<const std::int64_t> ids) const {
    std::string text;
    std::string pending;
    for (const std::int64_t id : ids) {
        // The added table is asked first because an added id may also lie in the base range.
        // Flushing before the text is written keeps the order and ends an unfinished character:
        // bytes E2 82 and AC from neighbouring tokens give one euro sign, but with an added token
        // between them each side becomes U+FFFD.
        if (const auto added = addedTokensByID_.find(id); added != addedTokensByID_.end()) {
            flushPendingBytes(pending, text);
            text += added->second;
        } else if (id < 0 || id >= baseTokenCount_) {
            flushPendingBytes(pending, text);
            text += "<|invalid_token_" + std::to_string(id) + "|>";
        } else {
            pending += baseBytes_[static_cast<std::size_t>(id)];
            if (!baseDecodable_[static_cast<std::size_t>(id)]) {
                flushPendingBytes(pending, text);
                text += "<|invalid_byte_token_" + std::to_string(id) + "|>";
            }
        }
    }
    // The last run of bytes has no later token to trigger its flush.
    flushPendingBytes(pending, text);
    return text;
}

// A base token comes back in its spelt form, not as bytes: the token for " hi" gives "Ġhi" here,
// while decode gives the space. An unknown id gives nothing rather than a marker.
std::optional<std::string> DeepSeekV4Vocabulary::tokenString(std::int64_t id) const {
    if (const auto added = addedTokensByID_.find(id); added != addedTokensByID_.end()) return added->second;
    if (id >= 0 && id < baseTokenCount_) return baseTokens_[static_cast<std::size_t>(id)];
    return std::nullopt;
}

}  // namespace corvane
