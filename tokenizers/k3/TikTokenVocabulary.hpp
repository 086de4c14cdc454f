// The Kimi K3 vocabulary, read from a `tiktoken.model` rank file (base64 byte string and rank per
// line; the rank is the id), with 256 control slots above the mergeable ranks. Ordinary text is
// cut by the K3 split pattern and each piece's bytes are merged by rank; control tokens are never
// produced from text and text that spells a control token is refused. Decoding never fails.
// Immutable once built, so one instance serves any thread.
#pragma once

#include "tokenizers/bpe/BytePairMerge.hpp"
#include "tokenizers/bpe/ByteStringMap.hpp"
#include "tokenizers/bpe/PairTable.hpp"
#include "tokenizers/k3/K3SpecialToken.hpp"
#include "tokenizers/split/SplitPattern.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TikTokenVocabulary {
public:
    static constexpr std::int64_t specialTokenCount = 256;
    // The split pattern: eight alternatives joined by "|".
    static const std::string& splitPattern();

    // Reads the rank file's bytes; throws TinyK3Error (tokenizer) at the first bad line.
    explicit TikTokenVocabulary(std::string_view data);
    // Reads the whole file first; a read failure is passed on as the platform's FileError.
    static TikTokenVocabulary fromFile(const std::string& path);

    // Ordinary text to ids; throws TinyK3Error (tokenizer).
    std::vector<std::int64_t> encodeOrdinary(std::string_view text) const;
    // One piece's bytes to ids; throws TinyK3Error (tokenizer) for bytes the ranks cannot spell.
    std::vector<std::int64_t> bytePairEncode(std::string_view piece) const;
    // Ids to text; never throws.
    std::string decode(std::span<const std::int64_t> ids) const;
    // The display name of an id at or above the mergeable ranks (or the invalid name).
    std::string tokenName(std::int64_t id) const;
    // The byte string of a mergeable id.
    std::optional<std::string> bytes(std::int64_t id) const;
    std::int64_t controlTokenID(K3SpecialToken token) const noexcept { return baseTokenCount_ + rawValue(token); }

    std::int64_t baseTokenCount() const noexcept { return baseTokenCount_; }
    std::int64_t vocabularySize() const noexcept { return baseTokenCount_ + specialTokenCount; }
    bool isSplitterAvailable() const noexcept { return splitter_.has_value(); }

private:
    void appendPieceIDs(std::string_view piece, std::vector<std::int64_t>& ids, bpe::Merger& merger) const;

    ByteStringMap<std::int64_t> ranks_;
    std::array<std::int64_t, 256> byteRanks_{};  // the rank of each lone byte, or -1
    std::vector<std::string> tokens_;
    std::int64_t baseTokenCount_ = 0;
    std::optional<SplitPattern> splitter_;
    // The rank of two ranked neighbours joined, by their ranks: every way of cutting a listed byte
    // string into two listed ones. A lone byte without a rank falls back to looking up the bytes.
    bpe::PairTable pairRanks_;
};

}  // namespace corvane
