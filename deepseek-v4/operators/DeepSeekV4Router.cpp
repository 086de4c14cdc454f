/*
 * Selects k experts for each token and computes their weights, working on host copies of the
 * scores. route checks its arguments, scores the logits, then takes expert ids either from a
 * ranking of the biased scores or from a DeepSeekV4TokenExpertMap. Both branches meet again at the
 * weights, which are read from the unbiased scores at the chosen ids. The map validates its table
 * once in make, so check needs to test only the token ids. Refusals here are DeepSeekV4Error of
 * the routing kind.
 */
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "array-bridge/operators/Softplus.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/RoutingBoundary.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuseRouting(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Routing{std::move(message)});
}

}  // namespace

DeepSeekV4TokenExpertMap DeepSeekV4TokenExpertMap::make(std::vector<std::int32_t> ids, std::int64_t vocabularySize,
                                                        std::int64_t expertsPerToken, std::int64_t expertCount) {
    if (vocabularySize < 1 || expertsPerToken < 1 || expertCount < 1)
        refuseRouting("vocabulary size, experts per token, and expert count must be positive");
    // An overflowing product becomes −1, which no entry count equals, so it is refused by the same
    // comparison and reported as an expected count of −1.
    const std::int64_t expected = checkedMultiply<std::int64_t>(vocabularySize, expertsPerToken).value_or(-1);
    if (static_cast<std::int64_t>(ids.size()) != expected)
        refuseRouting("token-to-expert table has " + std::to_string(ids.size()) + " entries; expected " +
                      std::to_string(expected));
    for (std::int64_t t = 0; t < vocabularySize; ++t) {
        // Rows lie end to end: with 2 experts per token, token 2 owns entries 4 and 5.
        const std::int32_t* row = ids.data() + t * expertsPerToken;
        for (std::int64_t s = 0; s < expertsPerToken; ++s) {
            const std::int64_t g = row[s];
            if (g < 0 || g >= expertCount)
                refuseRouting("token " + std::to_string(t) + " slot " + std::to_string(s) + " names expert " +
                              std::to_string(g) + ", outside 0..<" + std::to_string(expertCount));
            // Searches only the slots before s, so the second occurrence is the one reported.
            if (std::find(row, row + s, row[s]) != row + s)
                refuseRouting("token " + std::to_string(t) + " names expert " + std::to_string(g) + " more than once");
        }
    }
    // The map is filled after the last check, and the default constructor is private, so callers
    // cannot build an unvalidated table themselves.
    DeepSeekV4TokenExpertMap map;
    map.vocabularySize_ = vocabularySize;
    map.expertsPerToken_ = expertsPerToken;
    map.expertCount_ = expertCount;
    map.ids_ = std::move(ids);
    return map;
}

// Returns rows in the order of the tokens, widened to 64 bits; a repeated token repeats its row,
// and an empty list gives no rows.
std::vector<std::vector<std::int64_t>> DeepSeekV4TokenExpertMap::check(const std::vector<std::int64_t>& tokens) const {
    std::vector<std::vector<std::int64_t>> rows;
    rows.reserve(tokens.size());
    for (const std::int64_t t : tokens) {
        if (t < 0 || t >= vocabularySize_)
            refuseRouting("token id " + std::to_string(t) + " is outside 0..<" + std::to_string(vocabularySize_));
        // The range test above keeps this offset inside the table.
        const auto first = ids_.begin() + t * expertsPerToken_;
        rows.emplace_back(first, first + expertsPerToken_);
    }
    return rows;
}

namespace DeepSeekV4Router {

Selection route(const tensor::array& logits, const Choice& choice, std::int64_t expertCount,
                std::int64_t expertsPerToken, bool normalize, DeepSeekV4PhaseAccounting* accounting,
                float routingScale) {
    using namespace tensor;
    // Created before the first check so that a refused call is charged as well.
    const deepseekV4::ExclusiveCharge charge(accounting, DeepSeekV4PhaseAccounting::Phase::routingSelect);
    if (logits.ndim() != 2 || logits.shape(1) != expertCount)
        refuseRouting("router logits must be [tokens, " + std::to_string(expertCount) + "], got " +
                      deepseekV4::shapeText(logits.shape()));
    const std::int64_t tokens = logits.shape(0);
    if (tokens < 1) refuseRouting("router logits must contain at least one token");
    const std::int64_t k = expertsPerToken;
    // k must be strictly below expertCount, so at least one expert is left out for every token.
    if (expertCount <= 1 || k < 1 || k >= expertCount) refuseRouting("expertsPerToken must be in 1..<expertCount");
    if (!std::isfinite(routingScale) || routingScale <= 0) refuseRouting("routing scale must be finite and positive");

    // Logits are widened to float32 before scoring. A logit of 0 scores sqrt(ln 2), about 0.83; a
    // very negative one, such as −200, underflows to a score of 0, which is finite and passes the
    // check below.
    const array scores = sqrt(softplus(astype(logits, float32)));
    const Learned* learned = std::get_if<Learned>(&choice);
    std::optional<array> biased;
    if (learned != nullptr) {
        const array& bias = learned->correctionBias;
        if (bias.ndim() != 1 || bias.shape(0) != expertCount)
            refuseRouting("correction bias must be [" + std::to_string(expertCount) + "], got " +
                          deepseekV4::shapeText(bias.shape()));
        biased = add(scores, astype(bias, float32));
    }
    // Both arrays go into one timed evaluation, ahead of the host reads that follow.
    std::vector<array> evaluated{scores};
    if (biased) evaluated.push_back(*biased);
    deepseekV4::timedEval(accounting, DeepSeekV4EvalSite::routingSelect, evaluated);
    const std::vector<float> hostScores = deepseekV4::hostFloats(scores);
    for (const float v : hostScores)
        if (!std::isfinite(v)) refuseRouting("sqrt-softplus produced a non-finite score");

    // The scalar weight is a placeholder, replaced just before the return.
    Selection selection{{}, array(0.0f), logits, scores, biased, std::nullopt};
    if (learned != nullptr) {
        const std::vector<float> hostBiased = deepseekV4::hostFloats(*biased);
        for (const float v : hostBiased)
            if (!std::isfinite(v)) refuseRouting("biased selection score is non-finite");
        // Ranking uses the biased scores, but the weights do not. With scores 0.9, 0.8, 0.7, bias
        // 0, 0, 0.3 and k 2, experts 0 and 2 are chosen, weighted 0.9 and 0.7.
        RankedChoices ranked = rankedChoices(hostBiased, tokens, expertCount, k);
        selection.ids = std::move(ranked.ids);
        selection.relativeMargins = std::move(ranked.relativeMargins);
    } else {
        const TokenHash& hash = std::get<TokenHash>(choice);
        if (static_cast<std::int64_t>(hash.tokenIds.size()) != tokens)
            refuseRouting("hash routing has " + std::to_string(hash.tokenIds.size()) + " token ids for " +
                          std::to_string(tokens) + " rows");
        // Matching geometry is what keeps the score lookup below in bounds and gives every row
        // exactly k weights.
        if (hash.map.expertCount() != expertCount || hash.map.expertsPerToken() != k)
            refuseRouting("token-to-expert table geometry does not match this router");
        selection.ids = hash.map.check(hash.tokenIds);
    }
    if (!checkedMultiply<std::int64_t>(tokens, k)) refuseRouting("selected router weights overflow Int");
    std::vector<float> weights;
    weights.reserve(static_cast<std::size_t>(tokens * k));
    // Weights follow the order of the ids, so weight j of a token belongs to its id j.
    for (std::int64_t t = 0; t < tokens; ++t)
        for (const std::int64_t e : selection.ids[static_cast<std::size_t>(t)])
            weights.push_back(hostScores[static_cast<std::size_t>(t * expertCount + e)]);
    array w(weights.data(), {static_cast<int32_t>(tokens), static_cast<int32_t>(k)}, float32);
    if (normalize) {
        // This loop only checks the sums; the division is done on the array afterwards. A row
        // whose chosen scores all underflowed to 0 is refused here, whereas without normalize it
        // passes with zero weights.
        for (std::int64_t t = 0; t < tokens; ++t) {
            float sum = 0;
            for (std::int64_t j = 0; j < k; ++j) sum += weights[static_cast<std::size_t>(t * k + j)];
            if (!std::isfinite(sum) || sum <= 0)
                refuseRouting("selected router scores for token " + std::to_string(t) + " cannot be normalized");
        }
        w = divide(w, sum(w, -1, true));
    }
    // Scaling comes after normalising, so a normalised row sums to routingScale: scores 0.9 and
    // 0.3 become 0.75 and 0.25, and with a scale of 2 they end as 1.5 and 0.5.
    selection.weights = multiply(w, array(routingScale, float32));
    return selection;
}

}  // namespace DeepSeekV4Router

}  // namespace corvane
