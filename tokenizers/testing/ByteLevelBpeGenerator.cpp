/*
 * Trains byte-level BPE vocabularies on seeded text and writes them out as tokenizer JSON or
 * rank-file lines. A seeded generator drives the mixed text; trainOnMixedText cuts that text with
 * the default patterns, counts equal pieces and hands the counts to the trainer, whose tokens and
 * merges the writers then turn into file contents. A token's index in the token list serves as its
 * id, its JSON vocabulary value and its rank, so training only appends to that list. Each text
 * builder draws from one generator, so an added or removed draw changes what it produces
 * afterwards.
 */
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

#include "platform/text/Base64.hpp"
#include "tokenizers/bpe/ByteLevelAlphabet.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/split/SplitPattern.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace corvane::tokenizertesting {

// The state advances before it is mixed, so seed 0 does not give 0 first; the mixing alone would
// map 0 to 0. Unsigned arithmetic wraps modulo 2^64, and as the step is odd, every state comes up
// once before one repeats.
std::uint64_t SeededRandom::next() noexcept {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

ByteLevelBpe trainByteLevelBpe(const std::map<std::string, std::int64_t>& wordCounts, std::size_t mergeCount) {
    ByteLevelBpe bpe;
    // The single bytes take ids 0-255 in byte order, so a byte's value is its id; the words below
    // are turned into ids by that rule, without a lookup.
    for (int b = 0; b < 256; ++b) bpe.tokens.emplace_back(1, static_cast<char>(b));
    std::unordered_map<std::string, std::int64_t> idOfBytes;
    for (int b = 0; b < 256; ++b) idOfBytes.emplace(bpe.tokens[static_cast<std::size_t>(b)], b);

    std::vector<std::vector<std::int64_t>> words;
    std::vector<std::int64_t> counts;
    for (const auto& [word, count] : wordCounts) {
        std::vector<std::int64_t> symbols;
        // The cast matters where char is signed: byte 0xE4 has to become id 228, not -28.
        for (const char c : word) symbols.push_back(static_cast<unsigned char>(c));
        words.push_back(std::move(symbols));
        counts.push_back(count);
    }

    // The count of every neighbouring pair, kept up to date as words are rewritten, also ordered
    // by (count descending, key ascending) so the best pair is the first; and the words each pair
    // has appeared in, so that a round rewrites only the words holding its pair. A round gathers
    // the changes of the counts first and applies each changed count once.
    const auto keyOf = [](std::int64_t left, std::int64_t right) {
        // The left id fills the high half, so ascending keys compare left ids first, then right
        // ids: (1, 2) gives 0x100000002. Ids must stay below 2^32, or the halves would run into
        // each other.
        return (static_cast<std::uint64_t>(left) << 32) | static_cast<std::uint64_t>(right);
    };
    std::unordered_map<std::uint64_t, std::int64_t> pairCounts;
    std::set<std::pair<std::int64_t, std::uint64_t>> byCount;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wordsWithPair;
    std::unordered_map<std::uint64_t, std::int64_t> changes;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::size_t i = 0; i + 1 < words[w].size(); ++i) {
            const std::uint64_t key = keyOf(words[w][i], words[w][i + 1]);
            changes[key] += counts[w];
            // A word is listed once per occurrence: "aaa" goes in twice under (a, a), and both
            // overlapping pairs count.
            wordsWithPair[key].push_back(w);
        }
    }
    // Moves each changed pair to its new place in the ordered set, which holds negated counts so
    // that the largest sorts first. An entry can be found only by its old count, so it is erased
    // before the new one goes in: count 5 with a change of -2 removes {-5, key} and adds {-3,
    // key}. A pair that falls to zero leaves both containers, and an empty set ends the training
    // early.
    const auto applyChanges = [&] {
        for (const auto& [key, delta] : changes) {
            if (delta == 0) continue;
            const auto found = pairCounts.try_emplace(key, 0).first;
            const std::int64_t before = found->second;
            if (before > 0) byCount.erase({-before, key});
            const std::int64_t after = before + delta;
            if (after > 0) {
                found->second = after;
                byCount.emplace(-after, key);
            } else {
                pairCounts.erase(found);
            }
        }
        changes.clear();
    };
    applyChanges();

    // The start value is the largest size_t, which equals no round, since rounds stay below
    // mergeCount.
    std::vector<std::size_t> rewrittenInRound(words.size(), static_cast<std::size_t>(-1));
    std::vector<std::int64_t> next;
    for (std::size_t round = 0; round < mergeCount && !byCount.empty(); ++round) {
        const std::uint64_t bestKey = byCount.begin()->second;
        const auto left = static_cast<std::int64_t>(bestKey >> 32);
        const auto right = static_cast<std::int64_t>(bestKey & 0xFFFFFFFFu);
        const std::string joined =
            bpe.tokens[static_cast<std::size_t>(left)] + bpe.tokens[static_cast<std::size_t>(right)];
        std::int64_t merged = 0;
        // Different pairs can join to the same bytes, as "a" + "bc" and "ab" + "c" do. The earlier
        // id is then reused, so a byte string keeps one id, and there can be more merges than
        // tokens added.
        if (const auto found = idOfBytes.find(joined); found != idOfBytes.end()) {
            merged = found->second;
        } else {
            merged = static_cast<std::int64_t>(bpe.tokens.size());
            bpe.tokens.push_back(joined);
            idOfBytes.emplace(joined, merged);
        }
        bpe.merges.emplace_back(left, right);
        // The pair's list can be dropped for good in this round: the merged token is longer than
        // either side, so rewriting a word cannot form the same pair again.
        const std::vector<std::size_t> holders = std::move(wordsWithPair[bestKey]);
        wordsWithPair.erase(bestKey);
        for (const std::size_t w : holders) {
            // A list can name a word twice, or name one that lost the pair in an earlier round.
            // The repeat is skipped here; the other is rewritten to the same symbols, and its
            // changes cancel out.
            if (rewrittenInRound[w] == round) continue;
            rewrittenInRound[w] = round;
            auto& symbols = words[w];
            // All old pairs of the word are taken away here and all its new ones added after the
            // rewrite, so pairs it keeps come to a change of zero. For "abc" counted 3 times,
            // joining a and b gives -3 for (a, b) and for (b, c), and +3 for (ab, c).
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
                changes[keyOf(symbols[i], symbols[i + 1])] -= counts[w];
            next.clear();
            // Joins from left to right without overlap: (a, a) turns "aaa" into "aa", "a".
            for (std::size_t i = 0; i < symbols.size(); ++i) {
                if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                    next.push_back(merged);
                    ++i;
                } else {
                    next.push_back(symbols[i]);
                }
            }
            symbols.assign(next.begin(), next.end());
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
                const std::uint64_t key = keyOf(symbols[i], symbols[i + 1]);
                changes[key] += counts[w];
                // Only pairs with the merged token can be new to this word.
                if (symbols[i] == merged || symbols[i + 1] == merged) wordsWithPair[key].push_back(w);
            }
        }
        applyChanges();
    }
    return bpe;
}

// Order matters, as each pattern cuts the pieces left by the one before. In the last one,
// `\s+(?!\S)` backs off by one space before a word, which then takes that space: "a   b" gives
// "a", two spaces, " b".
const std::vector<std::string>& defaultSplitPatterns() {
    static const std::vector<std::string> patterns{
        R"(\p{N}{1,3})", R"([\p{Han}\p{Hiragana}\p{Katakana}]+)",
        R"([\r\n]+|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s+(?!\S)|\s+)"};
    return patterns;
}

// Here a word does not take a leading punctuation mark unless ASCII letters follow it: ".txt"
// stays whole, while "(é" gives "(" and "é". No alternative of the last pattern matches digits
// alone, so "12345" ends as "123" and "45".
const std::vector<std::string>& deepSeekShapedSplitPatterns() {
    static const std::vector<std::string> patterns{
        R"(\p{N}{1,3})", R"([\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+)",
        R"([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"};
    return patterns;
}

nlohmann::ordered_json tokenizerDocument(const ByteLevelBpe& bpe, const std::vector<AddedToken>& addedTokens,
                                         const std::vector<std::string>& patterns) {
    using Json = nlohmann::ordered_json;
    Json vocab = Json::object();
    // Tokens are spelt in the byte-level alphabet because many are not valid UTF-8 by themselves,
    // which a JSON string needs. The spelling is the object key, so two ids with the same bytes
    // would overwrite each other; the trainer's reuse of ids prevents that.
    for (std::size_t id = 0; id < bpe.tokens.size(); ++id) vocab[byteLevel::spelt(bpe.tokens[id])] = id;
    Json merges = Json::array();
    for (const auto& [left, right] : bpe.merges) {
        // One space parts the two sides, so a spelt token must not contain a space itself.
        merges.push_back(byteLevel::spelt(bpe.tokens[static_cast<std::size_t>(left)]) + " " +
                         byteLevel::spelt(bpe.tokens[static_cast<std::size_t>(right)]));
    }
    Json added = Json::array();
    for (const AddedToken& token : addedTokens) {
        added.push_back(Json{{"id", token.id},
                             {"content", token.content},
                             {"single_word", false},
                             {"lstrip", false},
                             {"rstrip", false},
                             {"normalized", false},
                             {"special", token.special}});
    }
    Json steps = Json::array();
    for (const std::string& pattern : patterns) {
        steps.push_back(Json{
            {"type", "Split"}, {"pattern", Json{{"Regex", pattern}}}, {"behavior", "Isolated"}, {"invert", false}});
    }
    // The byte-level step comes last and has its own regex turned off, so the Split steps alone
    // decide where pieces end.
    steps.push_back(
        Json{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}});
    return Json{{"version", "1.0"},
                {"truncation", nullptr},
                {"padding", nullptr},
                {"added_tokens", added},
                {"normalizer", nullptr},
                {"pre_tokenizer", Json{{"type", "Sequence"}, {"pretokenizers", steps}}},
                {"post_processor", nullptr},
                {"decoder", Json{{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}}},
                {"model", Json{{"type", "BPE"},
                               {"dropout", nullptr},
                               {"unk_token", nullptr},
                               {"continuing_subword_prefix", nullptr},
                               {"end_of_word_suffix", nullptr},
                               {"fuse_unk", false},
                               {"byte_fallback", false},
                               {"vocab", vocab},
                               {"merges", merges}}}};
}

std::string tokenizerJson(const ByteLevelBpe& bpe, const std::vector<AddedToken>& addedTokens,
                          const std::vector<std::string>& patterns) {
    return tokenizerDocument(bpe, addedTokens, patterns).dump();
}

// The merges are not written: a rank reader merges by the rank of the joined bytes, and tokens
// stand in the order they were learned.
std::string tiktokenModel(const ByteLevelBpe& bpe) { return joinedLines(rankFileLines(bpe.tokens)); }

std::vector<std::string> rankFileLines(const std::vector<std::string>& tokens) {
    std::vector<std::string> lines;
    lines.reserve(tokens.size());
    for (std::size_t rank = 0; rank < tokens.size(); ++rank) {
        // Base64 keeps tokens that are themselves a space or a line feed, such as rank 10, from
        // breaking the line format.
        lines.push_back(base64::encode(tokens[rank]) + " " + std::to_string(rank));
    }
    return lines;
}

std::string joinedLines(const std::vector<std::string>& lines, const std::string& lineEnd) {
    std::string out;
    for (const std::string& line : lines) out += line + lineEnd;
    return out;
}

std::vector<AddedToken> deepSeekControlTokens(std::int64_t firstID) {
    std::vector<AddedToken> tokens;
    for (const auto control : allDeepSeekV41ChatControls) {
        // Ids simply count up and are not compared with any vocabulary; passing bpe.tokens.size()
        // puts the controls right after the trained tokens.
        tokens.push_back(AddedToken{firstID++, std::string(tokenString(control)), true});
    }
    return tokens;
}

std::vector<std::string> seededWords(std::uint64_t seed, std::size_t count, std::string_view alphabet) {
    SeededRandom random(seed);
    std::vector<std::string> words;
    words.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The smaller of two draws favours short words: draws of 7 and 2 give 3 letters, and 12
        // letters need two draws of 11. It makes no difference which draw is evaluated first.
        const std::size_t length = 1 + std::min(random.below(12), random.below(12));
        std::string word;
        // The alphabet must not be empty, as `below` divides by its size.
        for (std::size_t j = 0; j < length; ++j) word += alphabet[random.below(alphabet.size())];
        words.push_back(std::move(word));
    }
    return words;
}

namespace {

// Four bytes hold the longest UTF-8 sequence. The macro does not check the scalar, so callers must
// pass a valid one; those here stay within U+4E00-U+4F8F, U+3002 and U+1F600-U+1F64F.
void appendScalar(std::string& out, char32_t scalar) {
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(scalar));
    out.append(buffer, static_cast<std::size_t>(length));
}

// A fixed lexicon of made-up syllable words, so prose repeats words as real prose does.
std::vector<std::string> lexicon(SeededRandom& random) {
    static constexpr std::string_view syllables[] = {"ka", "lo", "mer", "tin", "sa", "ve",  "ro", "den", "qui",
                                                     "as", "th", "pre", "ul",  "or", "ing", "es", "con", "ba"};
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string word;
        const auto parts = 1 + random.below(3);
        // Every syllable begins with a lower-case ASCII letter, which the capitalising of
        // sentences relies on. The same word may be made more than once.
        for (std::uint64_t p = 0; p < parts; ++p) word += syllables[random.below(std::size(syllables))];
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace

std::string seededMixedText(std::uint64_t seed, std::size_t byteCount) {
    SeededRandom random(seed);
    const std::vector<std::string> words = lexicon(random);
    const auto word = [&] {
        // Zipf-like: low indices far more often.
        const auto r = random.below(words.size());
        // The second draw is limited by the first: r = 9 picks among words 0-9. Index 0 can follow
        // from any r and comes up about once in 61 words, while index 399 needs r = 399 and then 1
        // chance in 400.
        return words[random.below(r + 1)];
    };
    std::string text;
    std::string chunk;
    while (true) {
        chunk.clear();
        // Out of ten draws, four give prose, two code, two CJK, one digits and one emoji, on
        // average.
        switch (random.below(10)) {
            case 0:
            case 1:
            case 2:
            case 3: {  // a sentence of prose
                const auto length = 4 + random.below(12);
                for (std::uint64_t i = 0; i < length; ++i) {
                    std::string w = word();
                    // Shifts the first letter from a-z to A-Z, on the copy only; the lexicon keeps
                    // its lower-case word.
                    if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
                    chunk += (i == 0 ? "" : " ") + w;
                    if (random.below(9) == 0) chunk += ",";
                }
                chunk += random.below(4) == 0 ? "?\n" : ". ";
                break;
            }
            case 4:
            case 5: {  // a line of code
                chunk += std::string(4 * random.below(3), ' ') + word() + "_" + word() + "(" + word() + ", " +
                         std::to_string(random.below(1000)) + ") { return " + word() + " + 0x" +
                         std::to_string(random.below(9999)) + "; }\n";
                break;
            }
            case 6:
            case 7: {  // CJK, with an ideographic full stop
                const auto length = 3 + random.below(20);
                for (std::uint64_t i = 0; i < length; ++i) {
                    appendScalar(chunk, static_cast<char32_t>(0x4E00 + random.below(400)));
                }
                appendScalar(chunk, 0x3002);
                break;
            }
            case 8: {  // digits
                chunk +=
                    " " + std::to_string(random.next() % 100000000) + "." + std::to_string(random.below(100)) + " ";
                break;
            }
            default: {  // emoji
                chunk += " ";
                const auto length = 1 + random.below(3);
                for (std::uint64_t i = 0; i < length; ++i) {
                    appendScalar(chunk, static_cast<char32_t>(0x1F600 + random.below(80)));
                }
                chunk += " ";
                break;
            }
        }
        // A chunk goes in whole or not at all, so no UTF-8 sequence is cut at the limit. The first
        // chunk that does not fit ends the text: with a limit of 100, 90 bytes and a chunk of 15
        // give back 90. No chunk is empty, so the loop ends, and a limit of 0 gives an empty text.
        if (text.size() + chunk.size() > byteCount) break;
        text += chunk;
    }
    return text;
}

ByteLevelBpe trainOnMixedText(std::uint64_t seed, std::size_t trainingBytes, std::size_t mergeCount) {
    const std::string text = seededMixedText(seed, trainingBytes);
    std::vector<SplitPattern> patterns;
    for (const auto& pattern : defaultSplitPatterns()) patterns.push_back(SplitPattern::compile(pattern));
    const SplitText prepared(text);
    const std::vector<UnitRange> pieces = isolatedPiecesInSequence(patterns, prepared);
    std::map<std::string, std::int64_t> counts;
    ByteOffsetCursor cursor(prepared);
    for (const UnitRange& piece : pieces) {
        // Pieces are ranges of UTF-16 units, but the trainer needs bytes. The two drift apart
        // after the first non-ASCII character: a Han character here is one unit and three bytes,
        // an emoji two units and four bytes.
        const std::size_t begin = cursor.byteOffset(piece.begin);
        const std::size_t end = cursor.byteOffset(piece.end);
        counts[std::string(text.substr(begin, end - begin))] += 1;
    }
    return trainByteLevelBpe(counts, mergeCount);
}

}  // namespace corvane::tokenizertesting
