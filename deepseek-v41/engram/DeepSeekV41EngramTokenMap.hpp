// The Engram token map: folds a tokenizer vocabulary into compressed classes. Each token id keys by
// its decoded text, normalised (compatibility composition, marks dropped, lower-cased scalar by
// scalar, whitespace runs collapsed, trimmed); tokens whose keys are equal share a class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class DeepSeekV4Vocabulary;

namespace DeepSeekV41EngramTokenMap {

struct Map {
    std::vector<std::int32_t> compressedIDs;  // one class per token id
    std::int64_t classCount = 0;
    friend bool operator==(const Map&, const Map&) = default;
};

// What the map needs of a vocabulary: its size, its decoder and each id's raw form.
class KeySource {
public:
    virtual ~KeySource() = default;
    virtual std::int64_t size() const = 0;
    // The one-token decoding of `id`, broken UTF-8 as U+FFFD.
    virtual std::string decode(std::int64_t id) const = 0;
    // The id's raw form as the vocabulary stores it; none when it has none.
    virtual std::optional<std::string> rawForm(std::int64_t id) const = 0;
};

// The key source over a DeepSeek tokenizer vocabulary.
class VocabularyKeySource final : public KeySource {
public:
    explicit VocabularyKeySource(const DeepSeekV4Vocabulary& vocabulary) : vocabulary_(vocabulary) {}
    std::int64_t size() const override;
    std::string decode(std::int64_t id) const override;
    std::optional<std::string> rawForm(std::int64_t id) const override;

private:
    const DeepSeekV4Vocabulary& vocabulary_;
};

// Lower-case mappings of single scalars, computed once each for the life of the memo.
class LowerCaseMemo;

// The normalised form of UTF-8 text (invalid sequences read as U+FFFD).
std::string normalize(std::string_view text);
std::string normalize(std::string_view text, LowerCaseMemo& memo);

// The key of one token id. Throws DeepSeekV4Error (configuration) when the decoding is broken and
// the id has no raw form.
std::string key(const KeySource& source, std::int64_t id);

// The map of the whole vocabulary; with `expectedClassCount`, a different class count is refused.
// Throws DeepSeekV4Error (configuration).
Map build(const KeySource& source, std::optional<std::int64_t> expectedClassCount);
Map build(const DeepSeekV4Vocabulary& vocabulary, std::optional<std::int64_t> expectedClassCount);

}  // namespace DeepSeekV41EngramTokenMap

}  // namespace corvane
