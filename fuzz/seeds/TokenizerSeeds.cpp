// Seeds of the tokenizer targets: vocabularies trained from seeded text in both file forms, the
// Qwen4 stand-in rank file, and texts and id lists for encoding and decoding.
#include "fuzz/seeds/SeedCorpus.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/Qwen4RankFileGenerator.hpp"

namespace corvane::fuzzseeds {

using namespace corvane::tokenizertesting;

namespace {

std::string idBytes(const std::vector<std::int32_t>& ids) {
    std::string bytes;
    for (const auto id : ids) {
        const auto raw = static_cast<std::uint32_t>(id);
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((raw >> (8 * i)) & 0xFF);
    }
    return bytes;
}

}  // namespace

void writeTokenizerSeeds(const SeedCorpus& corpus) {
    const ByteLevelBpe small = trainOnMixedText(3, 4'000, 40);
    const auto controls = deepSeekControlTokens(static_cast<std::int64_t>(small.tokens.size()));
    corpus.add("bpe-vocabulary", "small.json", tokenizerJson(small, controls));
    corpus.add("bpe-vocabulary", "no-controls.json", tokenizerJson(small, {}));

    corpus.add("k3-rank-file", "small.model", tiktokenModel(small));
    corpus.add("k3-rank-file", "crlf.model", joinedLines(rankFileLines(small.tokens), "\r\n"));

    // The first byte says whether the rest is a whole file (even) or a patch over the first lines
    // of this same seeded rank file (odd); a text to encode may follow "\n##text##\n".
    const auto qwen4 = seededQwen4Ranks(5, 20'000, 200);
    const std::vector<std::string> qwen4Lines = rankFileLines(qwen4.tokens);
    const std::vector<std::string> learnedLines(qwen4Lines.begin(),
                                                qwen4Lines.begin() + static_cast<std::ptrdiff_t>(qwen4.learnedCount));
    const std::string qwen4File = joinedLines(qwen4Lines);
    const std::string learned = joinedLines(learnedLines);
    corpus.add("qwen4-rank-file", "prefix.model", std::string(1, '\0') + qwen4File.substr(0, 60'000));
    corpus.add("qwen4-rank-file", "patch-learned", "\x01" + learned);
    corpus.add("qwen4-rank-file", "patch-bytes",
               "\x01" + joinedLines({learnedLines.begin(), learnedLines.begin() + 256}));
    corpus.add("qwen4-rank-file", "patch-learned-text", "\x01" + learned + "##text##\n" + seededMixedText(4, 400));
    corpus.add("qwen4-rank-file", "patch-none-specials",
               std::string("\x01\n##text##\n<|im_start|>user\nHi<|im_end|><think></think><|reserved_token_248100|>"));

    // The first byte picks the tokenizer (bits 2-3) and the operation (bit 0 decode, bit 1 specials).
    for (int family = 0; family < 3; ++family) {
        const char pick = static_cast<char>(family << 2);
        corpus.add("tokenizer-encode", "text-" + std::to_string(family),
                   std::string(1, pick) + seededMixedText(9, 600));
        corpus.add("tokenizer-encode", "special-" + std::to_string(family),
                   std::string(1, static_cast<char>(pick | 2)) + "<|im_start|>user\nHi<|im_end|><think></think>");
        corpus.add("tokenizer-encode", "ids-" + std::to_string(family),
                   std::string(1, static_cast<char>(pick | 1)) +
                       idBytes({0, 1, 65, 255, 256, 300, 248044, 248045, 248319, 248320, -1, 0x7fffffff}));
    }
    corpus.add("tokenizer-encode", "broken-utf8", std::string("\x08") + "caf\xc3 \xed\xa0\x80 \xf4\x90\x80\x80");
}

}  // namespace corvane::fuzzseeds
