// The Qwen4 tokenizer. Its 248,044 mergeable byte strings come from a `tiktoken.model` rank file
// (base64 byte string and rank per line, the rank being the id), followed by 276 special ids: 33
// named by a built-in table, the rest reserved. Text is encoded by matching special texts (only
// where the caller allows it), cutting the rest with the hand-written split, and merging each
// piece's bytes by rank (a piece seen before in the same call reuses its ids). Decoding never
// fails.
// Immutable once built, so one instance serves any number of threads without a lock.
#pragma once

#include "tokenizers/bpe/ByteStringTable.hpp"
#include "tokenizers/bpe/PairTable.hpp"
#include "tokenizers/qwen4/Qwen4Split.hpp"
#include "tokenizers/qwen4/Qwen4TokenizerError.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace bpe {
class Merger;
class PieceCache;
}  // namespace bpe
class Qwen4PieceReader;
namespace tokenizertesting {
struct Qwen4ShortRankFiles;
}  // namespace tokenizertesting

class Qwen4Tokenizer {
public:
    using TokenizerError = Qwen4TokenizerError;
    using Classes = Qwen4Classes;

    static constexpr std::int64_t mergeableRankCount = 248044;
    static constexpr std::int64_t specialTokenCount = 276;
    static constexpr std::int64_t vocabularySize = mergeableRankCount + specialTokenCount;

    static constexpr std::int64_t endOfTextID = 248044;   // "<|endoftext|>"
    static constexpr std::int64_t imStartID = 248045;     // "<|im_start|>"
    static constexpr std::int64_t imEndID = 248046;       // "<|im_end|>"
    static constexpr std::int64_t thinkStartID = 248068;  // "<think>"
    static constexpr std::int64_t thinkEndID = 248069;    // "</think>"

    // The split pattern that the hand-written split reproduces (122 characters); published for
    // reference, never compiled here.
    static constexpr std::string_view splitPattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

    // The named special tokens by id (the other special ids are reserved).
    static const std::map<std::int64_t, std::string>& specialTokens();
    // The ids that end a reply: {248046, 248044}.
    static const std::set<std::int64_t>& stopTokenIDs();
    // The byte size and SHA-256 (64 lower-case hexadecimal characters) of the one rank file that
    // the runner accepts; absent while the build does not name that file.
    static std::optional<std::uint64_t> tokenizerFileByteCount();
    static std::optional<std::string> tokenizerFileSHA256();

    // Reads the rank file's bytes; throws TokenizerError::invalid at the first failing check.
    explicit Qwen4Tokenizer(std::string_view data);
    // Reads the whole file first; a read failure is passed on as the platform's FileError.
    static Qwen4Tokenizer fromFile(const std::string& path);

    // Text to ids. With `allowSpecial`, special texts in the text become their ids. Throws
    // TokenizerError::unknownPiece for text that is not well-formed UTF-8.
    std::vector<std::int64_t> encode(std::string_view text, bool allowSpecial) const;
    // One piece's bytes (at least one) to ids, merged by rank.
    std::vector<std::int64_t> bytePairEncode(std::string_view piece) const;
    // Ids to text; ids outside 0 ..< vocabularySize become "<|invalid_token_<id>|>". Never fails.
    std::string decode(std::span<const std::int64_t> ids) const;
    // The bytes of an id (special ids: their text), or nothing outside 0 ..< vocabularySize. The
    // view lives as long as the tokenizer.
    std::optional<std::string_view> bytes(std::int64_t id) const noexcept;
    // The id of a special text, or nothing.
    std::optional<std::int64_t> specialID(std::string_view name) const noexcept;
    static constexpr bool isSpecial(std::int64_t id) noexcept {
        return id >= mergeableRankCount && id < vocabularySize;
    }
    // The largest number of scalars among the special texts.
    std::size_t longestSpecial() const noexcept;

    // The text taken apart for splitting; throws TokenizerError::unknownPiece for text that is not
    // well-formed UTF-8.
    static Qwen4TextAnalysis analyse(std::string_view text);
    // The split of the scalars start ..< end: (start, end) scalar index pairs covering the run.
    static std::vector<std::pair<std::size_t, std::size_t>> splitPieces(const std::vector<Classes>& classes,
                                                                        const std::vector<char32_t>& scalars,
                                                                        std::size_t start, std::size_t end);

private:
    friend struct tokenizertesting::Qwen4ShortRankFiles;
    // Reads a rank file of ranks 0 ..< rankCount (a real file: mergeableRankCount), with the same
    // checks; the special ids stay where they are, and ids from rankCount up to them have no bytes.
    Qwen4Tokenizer(std::string_view data, std::int64_t rankCount);
    // The constructor's steps, in the order of its checks (each throws TokenizerError::invalid):
    // the lines and their count, the ranks' range, the single bytes. The merge table is built from
    // the checked ranks once, in place.
    static bpe::ByteStringTable readRanks(std::string_view data, std::int64_t rankCount);
    static std::vector<std::uint32_t> entriesByRank(const bpe::ByteStringTable& ranks, std::int64_t rankCount);
    static std::array<std::int64_t, 256> singleByteRanks(const bpe::ByteStringTable& ranks);

    // The ids of one run of ordinary text (no special texts matched in it).
    void appendOrdinary(std::string_view run, std::vector<std::int64_t>& ids, bpe::Merger& merger,
                        bpe::PieceCache& cache, Qwen4PieceReader& reader) const;
    // `hash`: the piece's hashBytes, when the caller has it.
    void appendPiece(std::string_view piece, std::optional<std::uint64_t> hash, std::vector<std::int64_t>& ids,
                     bpe::Merger& merger) const;

    // The special texts and their ids, the same for every file: built once, shared, only read.
    struct SpecialTexts;
    static const SpecialTexts& specialTexts();

    bpe::ByteStringTable ranks_;              // the mergeable byte strings and their ranks
    std::vector<std::uint32_t> entryOfRank_;  // each rank's entry in ranks_
    const SpecialTexts* specials_;
    // The rank of each single byte, for the first parts of a merge.
    std::array<std::int64_t, 256> byteRanks_{};
    // The merges by the ranks of the two neighbouring parts.
    bpe::PairTable pairRanks_;
};

}  // namespace corvane
