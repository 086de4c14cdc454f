// The mixture-of-experts feed-forward block of a Qwen4 layer as the model runs it over the expert
// store: the router's choice, then the routed half. One position (and every pass over resident
// experts) runs on the routed step: the chosen experts' tiles read at once, grouped products over
// them where they landed, the weighted sum in its fixed order. A pass of several streamed
// positions hands the tile reads to the pipeline in runs (runs of at most k experts in
// expert-major order with the next run's reads queued behind the current one's; token-major,
// every run's reads at once), the run's products grouped over its tiles as they land, with the
// same bits. Then the shared expert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experts/step/ExpertMajorRuns.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "experts/step/RoutedExpertStep.hpp"
#include "qwen4/model/Qwen4RoutedStep.hpp"
#include "qwen4/operators/Qwen4Router.hpp"
#include "qwen4/operators/Qwen4SharedExpert.hpp"
#include "qwen4/profile/Qwen4DecodeProfile.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"
#include "qwen4/store/Qwen4ExpertTiles.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// The order of routed-expert products in a pass of several positions.
enum class Qwen4ExpertSchedule { expertMajor, tokenMajor };
std::string_view rawValue(Qwen4ExpertSchedule schedule);  // "expertMajor", "tokenMajor"

// The runs of a streamed pass of several positions: the distinct chosen experts, ascending, cut
// into runs of at most k, also before an expert whose pairs would take a run past `maxPairs` (a
// run always takes one expert). `ids` is [positions][k].
ExpertRuns qwen4ExpertMajorRuns(const std::vector<std::vector<std::int64_t>>& ids, std::int64_t k,
                                std::optional<std::size_t> maxPairs = std::nullopt);

// The pairs a run of a streamed pass holds gate and up products for at most (beyond one expert's
// own): the rows the pass's transient plan prices the streamed routed half at.
inline constexpr std::size_t qwen4StreamedRunPairs = 256;

struct Qwen4FeedForwardInput {
    const tensor::array& router;  // [experts, hidden]
    const Qwen4MoE::SharedExpert& shared;
    std::int64_t layer = 0;  // the layer's index (its expert unit "layer07")
    std::int64_t k = 0;
    Qwen4RouterArithmetic arithmetic = Qwen4RouterArithmetic::softmaxThenTopK;
    Qwen4ExpertSchedule schedule = Qwen4ExpertSchedule::expertMajor;
    // The pipeline priority of the layer's expert reads.
    std::int64_t readPriority = 0;
};

struct Qwen4FeedForwardOutput {
    tensor::array output;  // [positions, hidden], x's dtype (not evaluated)
    Qwen4Router::Selection selection;
    // On the run's one-token step, what `output` is made of: the routed sum's rows as
    // Qwen4RoutedStep::finishRows gives them and the shared expert's output (evaluated), for the
    // stage of the update.
    struct Parts {
        tensor::array routedRows;
        tensor::array shared;
    };
    std::optional<Parts> parts;
};

// What the routed step of a block runs on: the store's tiles, the run's routed step and its
// Qwen4 half (scratch).
struct Qwen4RoutedExperts {
    Qwen4ExpertTiles& tiles;
    RoutedExpertStep& step;
    Qwen4RoutedStep& half;
    // The run's one-token step, whose recorded stage a one-position pass computes the shared
    // expert with; null: the ordinary graph.
    OneTokenStep* stages = nullptr;
};

// x [positions, hidden]. The profile, when given, hears the block's phases while a token is open.
// Throws the router's, the store's and the operators' errors.
Qwen4FeedForwardOutput qwen4FeedForward(const tensor::array& x, const Qwen4FeedForwardInput& input,
                                        const Qwen4ExpertStore& store, Qwen4RoutedExperts routed,
                                        Qwen4DecodeProfile* profile = nullptr);

}  // namespace corvane
