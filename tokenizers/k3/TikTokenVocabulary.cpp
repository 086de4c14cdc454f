/*
 * Loads a rank file into lookup tables and converts between text and ids with them. The
 * constructor fills tokens_ (id to bytes) and ranks_ (bytes to id), then derives the lone-byte
 * ranks, the pair table and the compiled split pattern from them, in that order. encodeOrdinary
 * checks the text, has it split, and passes each piece to appendPieceIDs, which bytePairEncode
 * also uses for a single piece without splitting. decode goes the other way through tokens_ and
 * asks tokenName for ids that have no bytes.
 */
#include "tokenizers/k3/TikTokenVocabulary.hpp"

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/text/Base64.hpp"
#include "platform/text/Utf8Validity.hpp"
#include "tokenizers/TokenizerFileCap.hpp"
#include "tokenizers/bpe/ByteListText.hpp"
#include "tokenizers/bpe/PendingBytes.hpp"
#include "tokenizers/bpe/RankedPairs.hpp"
#include "tokenizers/split/SplitText.hpp"
#include "tokenizers/split/WindowedSplit.hpp"

#include <array>
#include <charconv>

namespace corvane {

namespace {

[[noreturn]] void refuseTikToken(std::string message) { throw TinyK3Error::tokenizer(std::move(message)); }

// Reads "[+-]digits" and nothing else into a signed 64-bit value.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no sign for an unsigned type; a
    // second one, as in "+-5", is therefore refused.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // from_chars stops quietly at the first non-digit, so the end must be compared too: "12x"
    // parses as 12 but leaves one character over.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
        // The negative range reaches one further than the positive: 9223372036854775808 is valid
        // only with a minus, and it is returned as INT64_MIN directly because that magnitude has
        // no positive signed form to negate.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                      : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Lowercase and without padding, so 10 gives "a"; the four characters are ample for the single
// byte values passed in.
std::string hexByte(unsigned value) {
    std::array<char, 4> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, 16);
    (void)error;
    return std::string(buffer.data(), end);
}

}  // namespace

// Joined on the first call and kept for the life of the program. The order of the alternatives
// matters where the leftmost one that matches wins: in "a   b" the lookahead alternative takes two
// of the three spaces and leaves the last to begin " b", which plain "\s+" placed earlier would
// swallow.
const std::string& TikTokenVocabulary::splitPattern() {
    static const std::string pattern = [] {
        const std::array<std::string_view, 8> alternatives{
            R"([\p{Han}]+)",
            R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)",
            R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)",
            R"(\p{N}{1,3})",
            R"( ?[^\s\p{L}\p{N}]+[\r\n]*)",
            R"(\s*[\r\n]+)",
            R"(\s+(?!\S))",
            R"(\s+)"};
        std::string joined;
        for (const auto alternative : alternatives) {
            if (!joined.empty()) joined += '|';
            joined += alternative;
        }
        return joined;
    }();
    return pattern;
}

TikTokenVocabulary TikTokenVocabulary::fromFile(const std::string& path) {
    return TikTokenVocabulary(readWholeFile(path, tokenizerFileCap));
}

TikTokenVocabulary::TikTokenVocabulary(std::string_view data) {
    if (!isWellFormedUtf8(data)) refuseTikToken("tiktoken.model is not valid UTF-8");
    ranks_.reserve(200'000);
    std::size_t lineStart = 0;
    const auto readLine = [&](std::string_view line) {
        // Blank lines are skipped, which also covers the empty remainder after a final line feed.
        if (line.empty()) return;
        const auto malformed = [&] { refuseTikToken("malformed tiktoken.model line: '" + std::string(line) + "'"); };
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string_view::npos) malformed();
        // Leading spaces are allowed, but exactly one space must separate the two fields: a second
        // one stays in the rank text, which decimalInteger then refuses.
        const std::size_t space = line.find(' ', first);
        if (space == std::string_view::npos) malformed();
        const std::string_view encoded = line.substr(first, space - first);
        const std::string_view rankText = line.substr(space + 1);
        const auto rank = decimalInteger(rankText);
        if (!rank) malformed();
        const auto decoded = base64::decode(encoded);
        if (!decoded) malformed();
        const auto expected = static_cast<std::int64_t>(tokens_.size());
        // Ranks must run 0, 1, 2 and so on in file order, because a token's index in tokens_
        // serves as its id in decode and bytes.
        if (*rank != expected) {
            refuseTikToken("tiktoken.model ranks are not contiguous: expected " + std::to_string(expected) + ", got " +
                           std::to_string(*rank));
        }
        tokens_.emplace_back(decoded->begin(), decoded->end());
        ranks_.insert_or_assign(tokens_.back(), *rank);
    };
    // A line feed after a carriage return belongs to that line ending and does not end a line.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) {
            readLine(data.substr(lineStart, i - lineStart));
            lineStart = i + 1;
        }
    }
    // The last line may lack a line feed, so whatever remains is read as a line.
    readLine(data.substr(lineStart));
    if (tokens_.empty()) refuseTikToken("tiktoken.model is empty");
    baseTokenCount_ = static_cast<std::int64_t>(tokens_.size());
    // Gives merging the rank of each starting byte by index instead of a map lookup; -1 marks a
    // byte the file does not list by itself.
    for (int b = 0; b < 256; ++b) {
        const auto found = ranks_.find(std::string(1, static_cast<char>(b)));
        byteRanks_[static_cast<std::size_t>(b)] = found == ranks_.end() ? -1 : found->second;
    }
    // appendPieceIDs tests the same limit before it consults this table. The two conditions must
    // stay equal, or an unfilled table would be searched and listed merges missed.
    if (baseTokenCount_ < bpe::PairTable::idLimit) pairRanks_ = bpe::rankedPairs(ranks_);
    try {
        splitter_ = SplitPattern::compile(splitPattern());
    } catch (const SplitPatternError&) {
        // A pattern that does not compile leaves the vocabulary usable for decode, bytes and
        // bytePairEncode; encodeOrdinary alone depends on the splitter and refuses without it.
        splitter_.reset();
    }
}

std::vector<std::int64_t> TikTokenVocabulary::encodeOrdinary(std::string_view text) const {
    if (!splitter_) {
        refuseTikToken(
            "the tokenizer's split pattern did not compile on this platform; use the fixture-provided input ids");
    }
    if (!isWellFormedUtf8(text)) refuseTikToken("text is not valid UTF-8");
    // Checked on the whole text before splitting, since a marker may be cut into several pieces
    // and could no longer be recognised in them.
    if (const auto marker = firstK3ControlMarker(text)) {
        refuseTikToken("text contains the control-token marker '" + std::string(*marker) +
                       "', and this encoder implements only the mergeable ranks \xE2\x80\x94 ids " +
                       std::to_string(baseTokenCount_) + "\xE2\x80\x93" + std::to_string(baseTokenCount_ + 255) +
                       " have no byte string and cannot be produced by merging. Encoding it would silently return the "
                       "marker's literal bytes instead. Build the id list with the reference tokenizer, or splice the "
                       "control id in around encoded pieces.");
    }
    std::vector<std::int64_t> ids;
    if (text.empty()) return ids;

    // Each match is merged as the split hands it on, while its text is still in cache. The
    // matches must tile the text: a stretch between them is refused where it begins.
    class Merging final : public SplitPieceSink {
    public:
        // Keeps references to the prepared text and the id list, so both must outlive this object;
        // the caller declares them first.
        Merging(const TikTokenVocabulary& vocabulary, const SplitText& prepared, std::vector<std::int64_t>& ids)
            : vocabulary_(vocabulary), prepared_(prepared), cursor_(prepared), ids_(ids) {}
        void take(UnitRange piece, bool matched) override {
            if (!matched) {
                // An unmatched range that reaches the end means the matches stopped early; any
                // other is a gap. With 10 units, 3 to 10 reports "covered 3 of 10", while 3 to 5
                // reports skipped characters at offset 3.
                if (piece.end == prepared_.unitCount()) {
                    refuseTikToken("split pattern covered " + std::to_string(piece.begin) + " of " +
                                   std::to_string(prepared_.unitCount()) + " UTF-16 units");
                }
                refuseTikToken("split pattern skipped characters at offset " + std::to_string(piece.begin) +
                               "; the port of pat_str does not match tiktoken's");
            }
            // The split counts in UTF-16 units while merging works on UTF-8 bytes, so both ends
            // are converted before the piece is cut.
            const std::size_t begin = cursor_.byteOffset(piece.begin);
            const std::size_t end = cursor_.byteOffset(piece.end);
            vocabulary_.appendPieceIDs(prepared_.utf8().substr(begin, end - begin), ids_, merger_);
        }

    private:
        const TikTokenVocabulary& vocabulary_;
        const SplitText& prepared_;
        ByteOffsetCursor cursor_;
        std::vector<std::int64_t>& ids_;
        // One merger serves all pieces of the text; appendPieceIDs starts it afresh for each piece
        // it has to merge.
        bpe::Merger merger_;
    };

    // Rarely exceeded (ordinary text takes two and a half bytes or more per id), so a long text is
    // not copied to a larger array on the way; capacity never written costs no memory.
    ids.reserve(text.size() / 2 + 16);
    const SplitText prepared(text);
    Merging merging(*this, prepared, ids);
    const std::vector<SplitPattern> patterns{*splitter_};
    try {
        WindowedSplit split(patterns, prepared);
        split.run(merging);
    } catch (const SplitPatternError& e) {
        refuseTikToken(std::string("the split pattern failed: ") + e.what());
    }
    return ids;
}

// Takes raw bytes: neither UTF-8 validity nor control markers are checked here, so the text of a
// marker is merged like any other bytes.
std::vector<std::int64_t> TikTokenVocabulary::bytePairEncode(std::string_view piece) const {
    std::vector<std::int64_t> ids;
    bpe::Merger merger;
    appendPieceIDs(piece, ids, merger);
    return ids;
}

void TikTokenVocabulary::appendPieceIDs(std::string_view piece, std::vector<std::int64_t>& ids,
                                        bpe::Merger& merger) const {
    // A piece that is listed as a whole takes its own id at once, whatever the merges would have
    // led to.
    if (const auto whole = ranks_.find(piece); whole != ranks_.end()) {
        ids.push_back(whole->second);
        return;
    }
    // A lone byte has no neighbour to merge with, so failing the lookup above is final. An empty
    // piece is reported as byte 0x0.
    if (piece.size() < 2) {
        const unsigned first = piece.empty() ? 0 : static_cast<unsigned char>(piece[0]);
        refuseTikToken("byte 0x" + hexByte(first) + " is not in the vocabulary");
    }
    merger.start(piece.size(), [&](std::size_t i) { return byteRanks_[static_cast<unsigned char>(piece[i])]; });
    merger.run([&](const bpe::Part& left, const bpe::Part& right) -> std::optional<bpe::Merge> {
        // The pair table is keyed by two ranks, so it cannot answer for a byte marked -1. Such a
        // pair is looked up by its joined bytes, which may be listed even though one half is not.
        if (left.token >= 0 && right.token >= 0 && baseTokenCount_ < bpe::PairTable::idLimit) {
            return pairRanks_.find(left.token, right.token);
        }
        const auto found = ranks_.find(piece.substr(left.begin, right.end - left.begin));
        if (found == ranks_.end()) return std::nullopt;
        // Both values are the same number because a token's rank is also its id.
        return bpe::Merge{found->second, found->second};
    });
    for (const bpe::Part& part : merger.parts()) {
        // A part still at -1 is a byte without a rank that no merge absorbed. Ids may already have
        // been appended by then; both callers collect into a local list that the exception
        // discards.
        if (part.token < 0) {
            refuseTikToken("merged piece " + bpe::byteListText(piece.substr(part.begin, part.end - part.begin)) +
                           " is not in the vocabulary");
        }
        ids.push_back(part.token);
    }
}

std::string TikTokenVocabulary::decode(std::span<const std::int64_t> ids) const {
    std::string text;
    std::string pending;
    for (const std::int64_t id : ids) {
        if (id >= 0 && id < baseTokenCount_) {
            // Bytes are gathered across tokens because one character may be spread over several,
            // such as a three-byte character split two and one. They are flushed before a control
            // name, to keep the order, and once more at the end.
            pending += tokens_[static_cast<std::size_t>(id)];
        } else {
            flushPendingBytes(pending, text);
            text += tokenName(id);
        }
    }
    flushPendingBytes(pending, text);
    return text;
}

// Reserved names carry the full id, not the slot: with 1000 mergeable ranks, id 1008 is slot 8,
// which has no name, and gives "<|reserved_token_1008|>". Ids below 1000 or from 1256 up get the
// invalid name.
std::string TikTokenVocabulary::tokenName(std::int64_t id) const {
    if (id >= baseTokenCount_ && id - baseTokenCount_ < specialTokenCount) {
        if (const auto token = k3SpecialToken(id - baseTokenCount_)) return std::string(text(*token));
        return "<|reserved_token_" + std::to_string(id) + "|>";
    }
    return "<|invalid_token_" + std::to_string(id) + "|>";
}

std::optional<std::string> TikTokenVocabulary::bytes(std::int64_t id) const {
    if (id >= 0 && id < baseTokenCount_) return tokens_[static_cast<std::size_t>(id)];
    return std::nullopt;
}

}  // namespace corvane
