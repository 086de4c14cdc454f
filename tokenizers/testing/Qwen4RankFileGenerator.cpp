/*
 * Learns merges from seeded text cut by the Qwen4 split, then pads the token list to the size the
 * tokenizer requires.
 */
#include "tokenizers/testing/Qwen4RankFileGenerator.hpp"

#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

#include <map>

namespace corvane::tokenizertesting {

Qwen4Ranks seededQwen4Ranks(std::uint64_t seed, std::size_t trainingBytes, std::size_t mergeCount) {
    const std::string text = seededMixedText(seed, trainingBytes);
    const Qwen4TextAnalysis analysis = Qwen4Tokenizer::analyse(text);
    std::map<std::string, std::int64_t> counts;
    for (const auto& [start, end] :
         Qwen4Tokenizer::splitPieces(analysis.classes, analysis.scalars, 0, analysis.scalars.size())) {
        // Pieces are ranges of scalar indices, so both ends are mapped to byte offsets before
        // cutting.
        const std::size_t begin = analysis.byteOffsets[start];
        counts[text.substr(begin, analysis.byteOffsets[end] - begin)] += 1;
    }
    ByteLevelBpe bpe = trainByteLevelBpe(counts, mergeCount);
    Qwen4Ranks ranks;
    ranks.tokens = std::move(bpe.tokens);
    ranks.learnedCount = ranks.tokens.size();
    const auto total = static_cast<std::size_t>(Qwen4Tokenizer::mergeableRankCount);
    for (std::size_t i = 0; ranks.tokens.size() < total; ++i) {
        // The counter fills three bytes, high byte first, so padding strings stay distinct up to
        // 2^24 of them: i = 258 gives F8 00 01 02.
        ranks.tokens.push_back(
            std::string{'\xF8', static_cast<char>(i >> 16), static_cast<char>(i >> 8), static_cast<char>(i)});
    }
    return ranks;
}

}  // namespace corvane::tokenizertesting
