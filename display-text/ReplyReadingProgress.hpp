// How far a turn has read the user's prompt, in units of tokens (or layers of tokens when the run
// has a layer ladder), with its short text.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct ReplyReadingProgress {
    std::int64_t unitsDone = 0;
    std::int64_t unitsTotal = 0;
    std::string text;
    bool operator==(const ReplyReadingProgress&) const = default;
};

// promptTokens P, tokensRead R, layersDone L of the current token, layersPerToken T, and whether
// the layer count is known. A prompt of 0 or 1 tokens counts as 1; tokens read are clamped to the
// prompt; layers add only while the prompt is still being read. Products that leave signed 64
// bits saturate at its largest value.
ReplyReadingProgress replyReadingProgress(std::int64_t promptTokens, std::int64_t tokensRead, std::int64_t layersDone,
                                          std::int64_t layersPerToken, bool layerCountKnown);

}  // namespace corvane
