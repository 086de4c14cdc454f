/*
 * Loads a rank file into lookup tables and turns text into token ids and back. Loading goes in
 * stages: lines are parsed into a table from byte string to rank, the ranks are checked to form a
 * gapless range, and the single-byte and pair tables are derived from the result. Encoding cuts
 * the text at special texts when allowed, splits the stretches between them into pieces, and gives
 * each piece its own rank or the outcome of byte-pair merging. Decoding joins the bytes of
 * neighbouring ids before making text of them.
 */
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/text/Base64.hpp"
#include "tokenizers/TokenizerFileCap.hpp"
#include "tokenizers/bpe/ByteHash.hpp"
#include "tokenizers/bpe/ByteListText.hpp"
#include "tokenizers/bpe/BytePairMerge.hpp"
#include "tokenizers/bpe/PendingBytes.hpp"
#include "tokenizers/bpe/PieceCache.hpp"
#include "tokenizers/bpe/RankedPairs.hpp"
#include "tokenizers/qwen4/Qwen4PieceReader.hpp"
#include "tokenizers/qwen4/Qwen4TokenizerFile.hpp"

namespace corvane {

namespace {

// Never returns, so code after a failed check, such as the use of `*rank` in readRanks, can rely
// on the check having passed.
[[noreturn]] void refuseQwen4Tokenizer(std::string message) { throw Qwen4TokenizerError::invalid(std::move(message)); }

// The rank after the line's space: decimal digits only, at most 9,223,372,036,854,775,799.
std::optional<std::int64_t> rankOf(std::string_view digits) {
    // The largest value that can take any further digit within 64 signed bits: times ten plus nine
    // it gives the maximum stated above. One more, ending in 580, would overflow with a last digit
    // of 8 or 9, so it is refused whatever the digit.
    constexpr std::int64_t limitBeforeDigit = 922'337'203'685'477'579;
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9' || value > limitBeforeDigit) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Empty input arrives here as 0, so the caller must rule it out first; readRanks does so with
    // its `space + 1` test.
    return value;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per scalar in
// well-formed text: C3 A9 counts as 1.
std::size_t qwen4ScalarCount(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

// Holds only the ids that have a name; specialTexts() makes up a reserved name for each other id
// in the special range.
const std::map<std::int64_t, std::string>& Qwen4Tokenizer::specialTokens() {
    static const std::map<std::int64_t, std::string> tokens{{248044, "<|endoftext|>"},
                                                            {248045, "<|im_start|>"},
                                                            {248046, "<|im_end|>"},
                                                            {248047, "<|object_ref_start|>"},
                                                            {248048, "<|object_ref_end|>"},
                                                            {248049, "<|box_start|>"},
                                                            {248050, "<|box_end|>"},
                                                            {248051, "<|quad_start|>"},
                                                            {248052, "<|quad_end|>"},
                                                            {248053, "<|vision_start|>"},
                                                            {248054, "<|vision_end|>"},
                                                            {248055, "<|vision_pad|>"},
                                                            {248056, "<|image_pad|>"},
                                                            {248057, "<|video_pad|>"},
                                                            {248058, "<tool_call>"},
                                                            {248059, "</tool_call>"},
                                                            {248060, "<|fim_prefix|>"},
                                                            {248061, "<|fim_middle|>"},
                                                            {248062, "<|fim_suffix|>"},
                                                            {248063, "<|fim_pad|>"},
                                                            {248064, "<|repo_name|>"},
                                                            {248065, "<|file_sep|>"},
                                                            {248066, "<tool_response>"},
                                                            {248067, "</tool_response>"},
                                                            {248068, "<think>"},
                                                            {248069, "</think>"},
                                                            {248070, "<|audio_start|>"},
                                                            {248071, "<|audio_end|>"},
                                                            {248072, "<tts_pad>"},
                                                            {248073, "<tts_text_bos>"},
                                                            {248074, "<tts_text_eod>"},
                                                            {248075, "<tts_text_bos_single>"},
                                                            {248076, "<|audio_pad|>"}};
    return tokens;
}

const std::set<std::int64_t>& Qwen4Tokenizer::stopTokenIDs() {
    static const std::set<std::int64_t> ids{imEndID, endOfTextID};
    return ids;
}

// Read from the configured identity, not from any loaded data; the same goes for the hash below.
std::optional<std::uint64_t> Qwen4Tokenizer::tokenizerFileByteCount() {
    return Qwen4TokenizerFileIdentity::configured().byteCount;
}

std::optional<std::string> Qwen4Tokenizer::tokenizerFileSHA256() {
    return Qwen4TokenizerFileIdentity::configured().sha256;
}

Qwen4Tokenizer Qwen4Tokenizer::fromFile(const std::string& path) {
    return Qwen4Tokenizer(readWholeFile(path, tokenizerFileCap));
}

// Demands the full rank count; the delegated constructor also takes smaller tables, down to 256
// ranks.
Qwen4Tokenizer::Qwen4Tokenizer(std::string_view data) : Qwen4Tokenizer(data, mergeableRankCount) {}

// Both directions of the special vocabulary: `texts` serves decoding by index, `ids` serves
// encoding by exact text.
struct Qwen4Tokenizer::SpecialTexts {
    std::vector<std::string> texts;  // by id - mergeableRankCount
    bpe::ByteStringTable ids{static_cast<std::size_t>(specialTokenCount)};
    std::size_t longest = 0;  // in scalars
};

// Built once, on first use, and shared by all tokenizers; being static, it outlives the pointer
// each one keeps in `specials_`.
const Qwen4Tokenizer::SpecialTexts& Qwen4Tokenizer::specialTexts() {
    static const SpecialTexts specials = [] {
        SpecialTexts built;
        const auto& named = specialTokens();
        built.texts.reserve(static_cast<std::size_t>(specialTokenCount));
        // Walks the whole special range without gaps, so that `texts[id - mergeableRankCount]`
        // holds for each id in it and bytes() needs no further check.
        for (std::int64_t id = mergeableRankCount; id < vocabularySize; ++id) {
            const auto found = named.find(id);
            std::string text = found != named.end() ? found->second : "<|reserved_token_" + std::to_string(id) + "|>";
            built.longest = std::max(built.longest, qwen4ScalarCount(text));
            // Must come before the move below, which leaves `text` without a dependable value.
            built.ids.insert(text, id);
            built.texts.push_back(std::move(text));
        }
        return built;
    }();
    return specials;
}

// Members are initialised in the order the class declares them, so `ranks_` has to be declared
// before the three members computed from it. A refusal in any step throws, and no half-built
// tokenizer results.
Qwen4Tokenizer::Qwen4Tokenizer(std::string_view data, std::int64_t rankCount)
    : ranks_(readRanks(data, rankCount)),
      entryOfRank_(entriesByRank(ranks_, rankCount)),
      specials_(&specialTexts()),
      byteRanks_(singleByteRanks(ranks_)),
      pairRanks_(bpe::rankedPairs(ranks_)) {}

std::size_t Qwen4Tokenizer::longestSpecial() const noexcept { return specials_->longest; }

bpe::ByteStringTable Qwen4Tokenizer::readRanks(std::string_view data, std::int64_t rankCount) {
    // Fewer than 256 ranks could not cover every single byte, and more than mergeableRankCount
    // would run into the special ids.
    if (rankCount < 256 || rankCount > mergeableRankCount) {
        throw std::invalid_argument("a Qwen4 rank file holds 256 to " + std::to_string(mergeableRankCount) + " ranks");
    }
    // Sized for the lines the data can hold (each at least four base64 characters, a space and a
    // digit), so that a short file is not given a table for a full one.
    const std::size_t possibleLines = data.size() / 6 + 1;
    // Four base64 characters decode to at most three bytes, so the second figure bounds the bytes
    // of all strings together. The 7-byte file "IQ== 0" plus line feed gives 2 possible lines and
    // 3 bytes.
    bpe::ByteStringTable ranks(std::min(static_cast<std::size_t>(rankCount), possibleLines), data.size() / 4 * 3);
    // Lines end at every carriage return and line feed; empty lines are skipped.
    std::vector<std::uint8_t> decoded;  // each line's bytes, in one buffer
    std::size_t lineStart = 0;
    // Goes one step past the last byte so that a final line without a line break is still handled;
    // the size test below comes first and prevents a read there. A CR LF pair merely yields one
    // empty line.
    for (std::size_t i = 0; i <= data.size(); ++i) {
        if (i < data.size() && data[i] != '\r' && data[i] != '\n') continue;
        const std::string_view line = data.substr(lineStart, i - lineStart);
        lineStart = i + 1;
        if (line.empty()) continue;
        const std::size_t space = line.find(' ');
        // Both sides of the first space must be non-empty. A second space ends up in the rank
        // text, where rankOf refuses it.
        if (space == 0 || space == std::string_view::npos || space + 1 == line.size()) {
            refuseQwen4Tokenizer("malformed tiktoken.model line");
        }
        if (!base64::decodeInto(line.substr(0, space), decoded)) refuseQwen4Tokenizer("malformed tiktoken.model line");
        const auto rank = rankOf(line.substr(space + 1));
        if (!rank) refuseQwen4Tokenizer("malformed tiktoken.model rank");
        // A view into the reused buffer, valid only until the next line is decoded.
        const std::string_view bytes(reinterpret_cast<const char*>(decoded.data()), decoded.size());
        if (!ranks.insert(bytes, *rank).second) refuseQwen4Tokenizer("tiktoken.model lists a byte string twice");
    }
    // Together with the range and duplicate checks in entriesByRank, this count proves that no
    // rank is missing.
    if (ranks.size() != static_cast<std::size_t>(rankCount)) {
        refuseQwen4Tokenizer("tiktoken.model has " + std::to_string(ranks.size()) + " tokens, not " +
                             std::to_string(rankCount));
    }
    return ranks;
}

// Inverts the table, from rank to entry index, so that bytes() can find a token by id without a
// search.
std::vector<std::uint32_t> Qwen4Tokenizer::entriesByRank(const bpe::ByteStringTable& ranks, std::int64_t rankCount) {
    constexpr std::uint32_t unseen = ~std::uint32_t{0};
    std::vector<std::uint32_t> entryOfRank(static_cast<std::size_t>(rankCount), unseen);
    for (std::size_t entry = 0; entry < ranks.size(); ++entry) {
        const std::int64_t rank = ranks.valueAt(entry);
        // The range tests must precede the slot lookup, which they keep in bounds. With exactly
        // rankCount entries, all in range and none repeated, every slot gets filled: two entries
        // of rank 5 would leave some other rank unseen, and the second is refused here.
        if (rank < 0 || rank >= rankCount || entryOfRank[static_cast<std::size_t>(rank)] != unseen) {
            refuseQwen4Tokenizer("tiktoken.model ranks are not 0 ..< " + std::to_string(rankCount));
        }
        entryOfRank[static_cast<std::size_t>(rank)] = static_cast<std::uint32_t>(entry);
    }
    return entryOfRank;
}

// A byte's rank need not equal its value, hence a table. Merging starts from these ranks, so a
// missing one would leave texts with that byte unencodable.
std::array<std::int64_t, 256> Qwen4Tokenizer::singleByteRanks(const bpe::ByteStringTable& ranks) {
    std::array<std::int64_t, 256> byteRanks{};
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        const std::int64_t* rank = ranks.findValue(std::string_view(&byte, 1));
        if (rank == nullptr) refuseQwen4Tokenizer("tiktoken.model has no token for byte " + std::to_string(b));
        byteRanks[static_cast<std::size_t>(b)] = *rank;
    }
    return byteRanks;
}

// On malformed input the partly filled analysis is dropped with the exception and never reaches
// the caller.
Qwen4TextAnalysis Qwen4Tokenizer::analyse(std::string_view text) {
    Qwen4TextAnalysis analysis;
    if (!qwen4Analyse(text, analysis)) throw Qwen4TokenizerError::unknownPiece("text is not valid UTF-8");
    return analysis;
}

// The pairs index scalars, not bytes; `byteOffsets` of the analysis converts them. An `end` beyond
// either vector is cut back to the shorter one.
std::vector<std::pair<std::size_t, std::size_t>> Qwen4Tokenizer::splitPieces(const std::vector<Classes>& classes,
                                                                             const std::vector<char32_t>& scalars,
                                                                             std::size_t start, std::size_t end) {
    return qwen4SplitPieces(classes, scalars, start, end);
}

// With allowSpecial, "a<|im_end|>b" becomes the ids of "a", the one id of the special text, and
// the ids of "b". Without it, the same characters are encoded like any other text. The merger,
// cache and reader live for one call and are reused across its runs.
std::vector<std::int64_t> Qwen4Tokenizer::encode(std::string_view text, bool allowSpecial) const {
    std::vector<std::int64_t> ids;
    ids.reserve(text.size() / 2 + 16);  // rarely exceeded; untouched capacity costs no memory
    bpe::Merger merger;
    bpe::PieceCache cache;
    cache.expect(text.size() / 128);  // distinct pieces in ordinary text: one in a hundred bytes or so
    Qwen4PieceReader reader;
    // Start of the text not yet encoded; a "<" that opens no special text leaves it alone and
    // stays in the ordinary run.
    std::size_t runStart = 0;
    if (allowSpecial) {
        // Special texts are ASCII, so their reach is the same in bytes as in scalars, and a "<" or
        // ">" byte is always that scalar in UTF-8.
        for (std::size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
            // Only the first ">" within the longest special text's reach is tried.
            const std::size_t limit = std::min(open + specials_->longest, text.size());
            // Cutting the end but not the front keeps `close` an offset into the whole text. In
            // "a<b<|im_end|>" the "<" at 1 pairs with the ">" at 12 and matches nothing; the
            // search then resumes at the "<" at 3, which does match.
            const std::size_t close = text.substr(0, limit).find('>', open + 1);
            if (close == std::string_view::npos) continue;
            const std::int64_t* found = specials_->ids.findValue(text.substr(open, close + 1 - open));
            if (found == nullptr) continue;
            appendOrdinary(text.substr(runStart, open - runStart), ids, merger, cache, reader);
            ids.push_back(*found);
            runStart = close + 1;
            // Resumes the search after the matched text, so nothing inside it is tried again.
            // Special texts that touch simply pass an empty run to appendOrdinary.
            open = close;
        }
    }
    appendOrdinary(text.substr(runStart), ids, merger, cache, reader);
    return ids;
}

// Appends the ids of text without special tokens, piece by piece, by the cheapest of three ways:
// the byte table, the cache, or a full lookup and merge.
void Qwen4Tokenizer::appendOrdinary(std::string_view run, std::vector<std::int64_t>& ids, bpe::Merger& merger,
                                    bpe::PieceCache& cache, Qwen4PieceReader& reader) const {
    reader.start(run);
    while (const std::optional<std::string_view> next = reader.next()) {
        const std::string_view piece = *next;
        if (piece.size() == 1) {  // a single byte is its own rank
            ids.push_back(byteRanks_[static_cast<unsigned char>(piece[0])]);
            continue;
        }
        if (piece.size() > bpe::PieceCache::longestKeptPiece) {  // never kept, so never hashed
            appendPiece(piece, std::nullopt, ids, merger);
            continue;
        }
        const std::uint64_t hash = bpe::hashBytes(piece);  // the piece cache's and the rank table's hash
        if (const auto hit = cache.find(piece, hash)) {
            for (const std::int64_t id : *hit) ids.push_back(id);
            continue;
        }
        // An index rather than an iterator or pointer, since appendPiece may make `ids`
        // reallocate.
        const std::size_t first = ids.size();
        appendPiece(piece, hash, ids, merger);
        // The span is taken only after the append and covers just this piece's ids, the tail from
        // `first` on.
        cache.keep(piece, hash, std::span<const std::int64_t>(ids).subspan(first));
    }
}

// Treats the input as one piece: no splitting, no special texts and no cache.
std::vector<std::int64_t> Qwen4Tokenizer::bytePairEncode(std::string_view piece) const {
    std::vector<std::int64_t> ids;
    bpe::Merger merger;
    appendPiece(piece, std::nullopt, ids, merger);
    return ids;
}

// Tries the whole piece as one token first and merges only on a miss. A given `hash` must be
// bpe::hashBytes of this very piece, or the lookup would miss a ranked string.
void Qwen4Tokenizer::appendPiece(std::string_view piece, std::optional<std::uint64_t> hash,
                                 std::vector<std::int64_t>& ids, bpe::Merger& merger) const {
    // A piece longer than every ranked byte string has no rank of its own.
    if (piece.size() <= ranks_.longestBytes()) {
        const std::size_t whole = ranks_.find(piece, hash ? *hash : bpe::hashBytes(piece));
        if (whole != bpe::ByteStringTable::noEntry) {
            ids.push_back(ranks_.valueAt(whole));
            return;
        }
    }
    // Begins with one part per byte. If "ab" is ranked but "bc" and "abc" are not, the piece "abc"
    // starts as three parts and ends as "ab" and "c", giving two ids.
    merger.start(piece.size(), [&](std::size_t i) { return byteRanks_[static_cast<unsigned char>(piece[i])]; });
    merger.run(
        [&](const bpe::Part& left, const bpe::Part& right) { return pairRanks_.mergeOf(left.token, right.token); });
    for (const bpe::Part& part : merger.parts()) {
        // Every part is ranked when the file passed its checks (single bytes are, and a merge
        // yields a ranked string); the walk still refuses a part without a rank.
        if (part.token < 0) {
            throw Qwen4TokenizerError::unknownPiece("the vocabulary has no token for bytes " +
                                                    bpe::byteListText(piece.substr(part.begin, part.end - part.begin)));
        }
        ids.push_back(part.token);
    }
}

// Bytes are gathered across ids because a character may be split between tokens: C3 from one id
// and A9 from the next make one "é", which converting id by id would break.
std::string Qwen4Tokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string text;
    std::string pending;
    for (const std::int64_t id : ids) {
        if (const auto found = bytes(id)) {
            pending += *found;
        } else {
            // Flushed first so that the earlier text stays ahead of the placeholder; bytes on
            // either side of an invalid id are not joined.
            flushPendingBytes(pending, text);
            text += "<|invalid_token_" + std::to_string(id) + "|>";
        }
    }
    flushPendingBytes(pending, text);
    return text;
}

// Tells unknown ids from known ones for both decoders, which print a placeholder when nothing is
// returned.
std::optional<std::string_view> Qwen4Tokenizer::bytes(std::int64_t id) const noexcept {
    if (id < 0 || id >= vocabularySize) return std::nullopt;
    if (id >= mergeableRankCount) return specials_->texts[static_cast<std::size_t>(id - mergeableRankCount)];
    // A table smaller than mergeableRankCount leaves a gap below the special ids: with 256 ranks,
    // id 256 has no bytes.
    if (static_cast<std::size_t>(id) >= entryOfRank_.size()) return std::nullopt;
    return ranks_.bytesAt(entryOfRank_[static_cast<std::size_t>(id)]);
}

// Needs the exact full text, brackets included, and also finds reserved names; an ordinary ranked
// token is not found here.
std::optional<std::int64_t> Qwen4Tokenizer::specialID(std::string_view name) const noexcept {
    const std::int64_t* found = specials_->ids.findValue(name);
    if (found == nullptr) return std::nullopt;
    return *found;
}

}  // namespace corvane
