// A generated V4.1 tokenizer made fit for a tiny model's runs: the generator's tokenizer has no chat
// controls and more tokens than the tiny vocabulary, so its first `size` ids are kept, ids 1 to 6
// become the six structural tokens (bos 1 and eos 2, as the tiny configuration says) and the merges
// that no longer resolve are dropped. Rewriting a rewritten tokenizer gives the same text. Tests bend
// it to be refused: bos and eos swapped, or the thinking end missing.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::v41testing {

struct StructuralTokenShape {
    bool swapsBosAndEos = false;
    bool lacksThinkingEnd = false;
};

// The rewritten tokenizer's JSON text; the JSON reader's errors pass through.
std::string withStructuralTokens(const std::string& tokenizerText, std::int64_t size,
                                 const StructuralTokenShape& shape = {});

}  // namespace corvane::v41testing
