// DeepSeek V4's router: each token goes to k of E routed experts, chosen by sqrt(softplus(logit))
// plus a learned correction bias, or taken from a fixed token-to-expert table on hash layers; the
// weights are the chosen experts' unbiased scores, optionally normalised, times a routing scale.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// The token-to-expert table of a hash layer: row t holds token t's k distinct experts.
class DeepSeekV4TokenExpertMap {
public:
    // Throws DeepSeekV4Error (routing) for non-positive sizes, a wrong entry count, an expert
    // outside 0..<expertCount or one named twice in a row.
    static DeepSeekV4TokenExpertMap make(std::vector<std::int32_t> ids, std::int64_t vocabularySize,
                                         std::int64_t expertsPerToken, std::int64_t expertCount);

    // Each token's row; a token outside 0..<vocabularySize is refused.
    std::vector<std::vector<std::int64_t>> check(const std::vector<std::int64_t>& tokens) const;

    std::int64_t vocabularySize() const { return vocabularySize_; }
    std::int64_t expertsPerToken() const { return expertsPerToken_; }
    std::int64_t expertCount() const { return expertCount_; }
    const std::vector<std::int32_t>& ids() const { return ids_; }

    friend bool operator==(const DeepSeekV4TokenExpertMap&, const DeepSeekV4TokenExpertMap&) = default;

private:
    DeepSeekV4TokenExpertMap() = default;
    std::int64_t vocabularySize_ = 0;
    std::int64_t expertsPerToken_ = 0;
    std::int64_t expertCount_ = 0;
    std::vector<std::int32_t> ids_;
};

namespace DeepSeekV4Router {

struct Learned {
    tensor::array correctionBias;  // [E]
};
struct TokenHash {
    std::vector<std::int64_t> tokenIds;  // one per logits row
    DeepSeekV4TokenExpertMap map;
};
using Choice = std::variant<Learned, TokenHash>;

struct Selection {
    std::vector<std::vector<std::int64_t>> ids;
    tensor::array weights = tensor::array(0.0f);           // [tokens, k] float32
    tensor::array logits = tensor::array(0.0f);            // as passed in
    tensor::array unmodifiedScores = tensor::array(0.0f);  // [tokens, E] float32
    std::optional<tensor::array> scoresForChoice;          // learned only
    std::optional<std::vector<double>> relativeMargins;    // learned only
};

// Throws DeepSeekV4Error (routing). With accounting the call is charged to routingSelect (also
// when it throws) and the score evaluation to gpuWait.
Selection route(const tensor::array& logits, const Choice& choice, std::int64_t expertCount,
                std::int64_t expertsPerToken, bool normalize, DeepSeekV4PhaseAccounting* accounting,
                float routingScale);

}  // namespace DeepSeekV4Router

}  // namespace corvane
