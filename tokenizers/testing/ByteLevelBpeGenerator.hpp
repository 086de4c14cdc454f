// Test support: small byte-level BPE vocabularies trained from seeded text, written in both file
// forms the tokenizers read (a DeepSeek-shaped `tokenizer.json` and a `tiktoken.model` rank
// file), and seeded texts to train and measure on. No real vocabulary is involved: every table is
// made here from a seed, the same seed always giving the same bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::tokenizertesting {

// A trained vocabulary: tokens[id] is a byte string (ids 0-255 are the single bytes, in byte
// order); merges[i] is the (left id, right id) pair of the i-th rule, whose bytes joined are a
// token (usually the one the rule added, or an earlier one with the same bytes).
struct ByteLevelBpe {
    std::vector<std::string> tokens;
    std::vector<std::pair<std::int64_t, std::int64_t>> merges;
};

// Trains up to `mergeCount` rules on words with their counts: each round merges the most frequent
// neighbouring pair (ties: the smaller left id, then the smaller right id).
ByteLevelBpe trainByteLevelBpe(const std::map<std::string, std::int64_t>& wordCounts, std::size_t mergeCount);

struct AddedToken {
    std::int64_t id = 0;
    std::string content;
    bool special = true;
};

// Three split patterns of our own in the shape the DeepSeek reader expects: runs of up to three
// digits, runs of CJK characters, then words, punctuation and white space.
const std::vector<std::string>& defaultSplitPatterns();
// Three split patterns in the shape of the published DeepSeek tokenizer's: runs of up to three
// digits, runs of CJK ideographs and kana, then an ASCII punctuation mark with the ASCII letters
// after it, words, punctuation and symbols, and white space with line breaks, or giving its last
// character to what follows.
const std::vector<std::string>& deepSeekShapedSplitPatterns();

// The tokenizer.json document (ordered as written) of a vocabulary; tests change fields of it.
nlohmann::ordered_json tokenizerDocument(const ByteLevelBpe& bpe, const std::vector<AddedToken>& addedTokens,
                                         const std::vector<std::string>& patterns = defaultSplitPatterns());
std::string tokenizerJson(const ByteLevelBpe& bpe, const std::vector<AddedToken>& addedTokens,
                          const std::vector<std::string>& patterns = defaultSplitPatterns());
// The rank file: one "base64 rank" line per token, in id order, each ending in a line feed.
std::string tiktokenModel(const ByteLevelBpe& bpe);
// A rank file's lines, "base64 rank" each, in rank order, without line ends.
std::vector<std::string> rankFileLines(const std::vector<std::string>& tokens);
// Lines joined, each ending in `lineEnd`.
std::string joinedLines(const std::vector<std::string>& lines, const std::string& lineEnd = "\n");

// The DeepSeek V4.1 controls as added tokens with ids from `firstID` on, in declaration order.
std::vector<AddedToken> deepSeekControlTokens(std::int64_t firstID);

// A small deterministic generator (splitmix64), so that seeds give the same output everywhere.
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() noexcept;
    // Uniform enough below `bound` (> 0) for test data.
    std::uint64_t below(std::uint64_t bound) noexcept { return next() % bound; }

private:
    std::uint64_t state_;
};

// `count` words of 1-12 letters drawn from `alphabet` (single bytes), short words more often.
std::vector<std::string> seededWords(std::uint64_t seed, std::size_t count, std::string_view alphabet);
// About `byteCount` bytes (never more) of mixed text: prose, code, CJK, digits and emoji.
std::string seededMixedText(std::uint64_t seed, std::size_t byteCount);
// A vocabulary trained on seeded mixed text split by the default patterns.
ByteLevelBpe trainOnMixedText(std::uint64_t seed, std::size_t trainingBytes, std::size_t mergeCount);

}  // namespace corvane::tokenizertesting
