#include "qwen4/model/Qwen4FeedForward.hpp"

#include <algorithm>
#include <map>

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

std::vector<Qwen4ExpertMajorRun> qwen4ExpertMajorRuns(const std::vector<std::vector<std::int64_t>>& ids, std::int64_t k,
                                                      std::optional<std::size_t> maxPairs) {
    std::map<std::int64_t, std::vector<std::int64_t>> pairsOf;  // ascending ids, pairs ascending
    for (std::size_t position = 0; position < ids.size(); ++position) {
        for (std::size_t choice = 0; choice < ids[position].size(); ++choice) {
            pairsOf[ids[position][choice]].push_back(static_cast<std::int64_t>(position) * k +
                                                     static_cast<std::int64_t>(choice));
        }
    }
    std::vector<Qwen4ExpertMajorRun> runs;
    for (const auto& [expert, pairs] : pairsOf) {
        const bool full =
            !runs.empty() && (static_cast<std::int64_t>(runs.back().experts.size()) >= std::max<std::int64_t>(k, 1) ||
                              (maxPairs && runs.back().pairs.size() + pairs.size() > *maxPairs));
        if (runs.empty() || full) {
            runs.emplace_back();
        }
        Qwen4ExpertMajorRun& run = runs.back();
        run.experts.push_back(expert);
        run.pairs.insert(run.pairs.end(), pairs.begin(), pairs.end());
        run.pairExperts.insert(run.pairExperts.end(), pairs.size(), expert);
    }
    return runs;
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

    // One position, or resident experts: the routed step over the tiles in place. The shared
    // expert is set going under the reads.
    if (store.isResident() || x.shape(0) == 1) {
        routed.tiles.setPriority(input.readPriority);
        routed.tiles.setProfile(profile);
        routed.half.begin(routed.step, routed.tiles, input.layer, selection);
        // Computed while the tiles land: recorded once and replayed on one position, else set going.
        const array shared = planned ? Qwen4DecodeStages::sharedExpert(*routed.stages, x, input.shared)
                                     : Qwen4MoE::sharedExpert(x, input.shared);
        if (!planned) async_eval({shared});
        mark(profile, Phase::expertPrefetch);
        if (planned) {
            // The sum's rows and the shared output go to the update's stage as they are.
            array rows = routed.half.finishRows(routed.step, routed.tiles, input.layer, x, selection);
            mark(profile, Phase::expertProducts);
            mark(profile, Phase::sharedExpert, {shared});
            const array output = x.dtype() == float32 ? rows : astype(rows, x.dtype());
            return Qwen4FeedForwardOutput{add(output, shared), std::move(selection),
                                          Qwen4FeedForwardOutput::Parts{std::move(rows), shared}};
        }
        const array weighted = routed.half.finish(routed.step, routed.tiles, input.layer, x, selection);
        mark(profile, Phase::expertProducts);
        mark(profile, Phase::sharedExpert, {shared});
        return Qwen4FeedForwardOutput{add(weighted, shared), std::move(selection), std::nullopt};
    }
    // Several streamed positions: the routed half in runs of experts, each run's tiles read with
    // the next run's behind them (token-major: every run's at once). A run holds at most
    // qwen4StreamedRunPairs rows of gate and up products, as the pass's plan prices them. The
    // shared expert is set going under the first reads.
    std::vector<std::vector<std::int64_t>> runs;
    for (Qwen4ExpertMajorRun& run : qwen4ExpertMajorRuns(selection.ids, input.k, qwen4StreamedRunPairs)) {
        runs.push_back(std::move(run.experts));
    }
    routed.tiles.setPriority(input.readPriority);
    routed.tiles.setProfile(profile);
    const array shared = Qwen4MoE::sharedExpert(x, input.shared);
    async_eval({shared});
    mark(profile, Phase::expertPrefetch);
    const array weighted = routed.half.finishInRuns(routed.tiles, input.layer, x, selection, runs,
                                                    input.schedule == Qwen4ExpertSchedule::tokenMajor);
    mark(profile, Phase::expertProducts);
    mark(profile, Phase::sharedExpert, {shared});
    return Qwen4FeedForwardOutput{add(weighted, shared), std::move(selection), std::nullopt};
}

}  // namespace corvane
