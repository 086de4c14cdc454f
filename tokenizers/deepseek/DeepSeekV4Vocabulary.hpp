// The tokenizer vocabulary of the DeepSeek V4 and V4.1 families, read from the one shape of
// `tokenizer.json` it supports: byte-level BPE without dropout, unknown token or subword affixes,
// pre-tokenized by three isolating regular-expression splits and decoded byte by byte. Text with
// a control token's content is refused, so controls enter a prompt only through the typed chat
// templates; decoding never fails. Immutable once built, so one instance serves any thread.
#pragma once

#include "tokenizers/bpe/BytePairMerge.hpp"
#include "tokenizers/bpe/ByteStringMap.hpp"
#include "tokenizers/bpe/PairTable.hpp"
#include "tokenizers/deepseek/VocabularyError.hpp"
#include "tokenizers/split/SplitPattern.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {

class DeepSeekV4Vocabulary {
public:
    // Builds the vocabulary from the bytes of `tokenizer.json`; throws VocabularyError (invalid)
    // naming the first rule the file breaks.
    explicit DeepSeekV4Vocabulary(std::string_view tokenizerJson);
    // Reads the whole file first; a read failure is passed on as the platform's FileError.
    static DeepSeekV4Vocabulary fromFile(const std::string& path);

    // Text to ids. Throws unsupportedText for text holding a control's content, invalid for text
    // that is not well-formed UTF-8 or a merge result the vocabulary lacks.
    std::vector<std::int64_t> encode(std::string_view text) const;
    // The id of a declared control token; throws invalid for anything else.
    std::int64_t structuralTokenID(std::string_view content) const;
    // Ids to text; never throws: unknown ids and undecodable strings become markers, broken UTF-8
    // becomes U+FFFD.
    std::string decode(std::span<const std::int64_t> ids) const;
    // Whether an id is one of the declared added (control) tokens.
    bool isAddedToken(std::int64_t id) const { return addedTokensByID_.contains(id); }
    // The raw (spelt) string of an id: the added content, else the base string, else nothing.
    std::optional<std::string> tokenString(std::int64_t id) const;

    std::int64_t vocabularySize() const noexcept { return vocabularySize_; }
    std::int64_t baseTokenCount() const noexcept { return baseTokenCount_; }
    // The control contents, longest first by scalar count, equal lengths in byte order.
    const std::vector<std::string>& addedTokenContents() const noexcept { return addedTokenContents_; }

private:
    std::int64_t lookUpFinalSymbol(std::int64_t symbol) const;
    void appendWordIDs(std::string_view word, std::vector<std::int64_t>& ids, bpe::Merger& merger) const;

    // As the file gives them.
    ByteStringMap<std::int64_t> tokenIDs_;  // base strings and added contents (spelt)
    std::vector<std::string> baseTokens_;
    std::map<std::int64_t, std::string> addedTokensByID_;
    std::vector<std::string> addedTokenContents_;
    std::vector<SplitPattern> splitters_;
    std::int64_t baseTokenCount_ = 0;
    std::int64_t vocabularySize_ = 0;

    // Derived for encoding over raw bytes. A part being merged is a symbol: a base id, or
    // baseTokenCount + b for a lone byte whose spelling is no base string.
    ByteStringMap<std::int64_t> wordIDs_;                         // base ids keyed by the bytes they spell
    std::array<std::int64_t, 256> byteSymbols_{};                 // the symbol of each lone byte
    std::array<std::optional<std::int64_t>, 256> loneByteIDs_{};  // tokenIDs of a lone byte's spelling
    bpe::PairTable mergeRanks_;                                   // (left symbol, right symbol) -> merge
    // For decoding: the bytes of each base id's decodable prefix, and whether all of it decoded.
    std::vector<std::string> baseBytes_;
    std::vector<bool> baseDecodable_;
};

}  // namespace corvane
