#include "qwen4/model/Qwen4FeedForward.hpp"

#include <algorithm>

#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/model/Qwen4DecodeStages.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {
namespace {

using tensor::array;

using Phase = Qwen4DecodeProfile::Phase;

void mark(Qwen4DecodeProfile* profile, Phase phase, const std::vector<array>& arrays = {}) {
    if (profile == nullptr) return;
    if (arrays.empty()) {
        profile->mark(phase);
    } else {
        profile->mark(phase, arrays);
    }
}

}  // namespace

std::string_view rawValue(Qwen4ExpertSchedule schedule) {
    return schedule == Qwen4ExpertSchedule::expertMajor ? "expertMajor" : "tokenMajor";
}

ExpertRuns qwen4ExpertMajorRuns(const std::vector<std::vector<std::int64_t>>& ids, std::int64_t k,
                                std::optional<std::size_t> maxPairs) {
    std::vector<std::int64_t> choices;
    for (const auto& row : ids) choices.insert(choices.end(), row.begin(), row.end());
    return expertMajorRuns(choices, {std::max<std::int64_t>(k, 1), {}, maxPairs});
}

Qwen4FeedForwardOutput qwen4FeedForward(const array& x, const Qwen4FeedForwardInput& input,
                                        const Qwen4ExpertStore& store, Qwen4RoutedExperts routed,
                                        Qwen4DecodeProfile* profile) {
    using namespace tensor;
    // One position on the run's step: the softmax-first router's scores and the block's parts
    // through recorded stages.
    const bool planned = routed.stages != nullptr && x.shape(0) == 1;
    std::optional<Qwen4Router::Selection> routing;
    if (planned && input.arithmetic == Qwen4RouterArithmetic::softmaxThenTopK) {
        const Qwen4DecodeStages::RouterScores s =
            Qwen4DecodeStages::routerScores(*routed.stages, x, input.router, input.k);
        routing = Qwen4Router::choose(s.scores, s.host, input.k, input.arithmetic);
    } else {
        routing = Qwen4Router::route(x, input.router, input.k, input.arithmetic);
    }
    Qwen4Router::Selection selection = std::move(*routing);
    if (profile != nullptr && profile->active()) profile->addSyncs(1);
    mark(profile, Phase::router, {selection.weights});

    // One position, or resident experts: the routed step over the tiles in place, every read started
    // now. Several streamed positions: the routed half in runs of experts, each run's tiles read
    // with the next run's behind them (token-major: every run's at once); a run holds at most
    // qwen4StreamedRunPairs rows of gate and up products, as the pass's plan prices them. The shared
    // expert is set going under the reads (recorded once and replayed on the run's step).
    const bool inRuns = !store.isResident() && x.shape(0) > 1;
    routed.tiles.setPriority(input.readPriority);
    routed.tiles.setProfile(profile);
    if (!inRuns) routed.half.begin(routed.step, routed.tiles, input.layer, selection);
    const array shared = planned ? Qwen4DecodeStages::sharedExpert(*routed.stages, x, input.shared)
                                 : Qwen4MoE::sharedExpert(x, input.shared);
    if (!planned) async_eval({shared});
    mark(profile, Phase::expertPrefetch);
    std::optional<Qwen4FeedForwardOutput::Parts> parts;
    array weighted = array(0.0f);
    if (planned) {
        // The sum's rows and the shared output go to the update's stage as they are.
        array rows = routed.half.finishRows(routed.step, routed.tiles, input.layer, x, selection);
        weighted = x.dtype() == float32 ? rows : astype(rows, x.dtype());
        parts = Qwen4FeedForwardOutput::Parts{std::move(rows), shared};
    } else if (inRuns) {
        weighted = routed.half.finishInRuns(routed.tiles, input.layer, x, selection,
                                            qwen4ExpertMajorRuns(selection.ids, input.k, qwen4StreamedRunPairs),
                                            input.schedule == Qwen4ExpertSchedule::tokenMajor);
    } else {
        weighted = routed.half.finish(routed.step, routed.tiles, input.layer, x, selection);
    }
    mark(profile, Phase::expertProducts);
    mark(profile, Phase::sharedExpert, {shared});
    return Qwen4FeedForwardOutput{add(weighted, shared), std::move(selection), std::move(parts)};
}

}  // namespace corvane
