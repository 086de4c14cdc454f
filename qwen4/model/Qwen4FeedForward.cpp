#include "qwen4/model/Qwen4FeedForward.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/model/Qwen4DecodeStages.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using tensor::array;

array int32Array(const std::vector<std::int32_t>& values, tensor::Shape shape) {
    return array(values.data(), std::move(shape), tensor::int32);
}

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

std::vector<Qwen4ExpertMajorRun> qwen4ExpertMajorRuns(const std::vector<std::vector<std::int64_t>>& ids,
                                                      std::int64_t k) {
    std::map<std::int64_t, std::vector<std::int64_t>> pairsOf;  // ascending ids, pairs ascending
    for (std::size_t position = 0; position < ids.size(); ++position) {
        for (std::size_t choice = 0; choice < ids[position].size(); ++choice) {
            pairsOf[ids[position][choice]].push_back(static_cast<std::int64_t>(position) * k +
                                                     static_cast<std::int64_t>(choice));
        }
    }
    std::vector<Qwen4ExpertMajorRun> runs;
    for (const auto& [expert, pairs] : pairsOf) {
        if (runs.empty() || static_cast<std::int64_t>(runs.back().experts.size()) >= std::max<std::int64_t>(k, 1)) {
            runs.emplace_back();
        }
        Qwen4ExpertMajorRun& run = runs.back();
        run.experts.push_back(expert);
        run.pairs.insert(run.pairs.end(), pairs.begin(), pairs.end());
        run.pairExperts.insert(run.pairExperts.end(), pairs.size(), expert);
    }
    return runs;
}

array qwen4StreamedExpertOutputs(const array& x, const std::vector<std::vector<std::int64_t>>& ids,
                                 const Qwen4FeedForwardInput& input, const Qwen4ExpertStore& store,
                                 Qwen4DecodeProfile* profile) {
    using namespace tensor;
    const std::int64_t k = input.k;
    std::vector<Qwen4ExpertMajorRun> runs = qwen4ExpertMajorRuns(ids, k);
    if (input.schedule == Qwen4ExpertSchedule::tokenMajor && runs.size() > 1) {
        Qwen4ExpertMajorRun all;
        for (const Qwen4ExpertMajorRun& run : runs) {
            all.experts.insert(all.experts.end(), run.experts.begin(), run.experts.end());
            all.pairs.insert(all.pairs.end(), run.pairs.begin(), run.pairs.end());
            all.pairExperts.insert(all.pairExperts.end(), run.pairExperts.begin(), run.pairExperts.end());
        }
        runs = {std::move(all)};
    }
    const int positions = static_cast<int>(ids.size());
    std::vector<array> retained;
    std::vector<std::int64_t> order;  // the pair number of each retained row
    // The next run's reads queue behind the current run's, so the pipeline starts them as soon as
    // there is room.
    std::deque<Qwen4ExpertStore::Gather> gathers;
    const auto queueRun = [&](std::size_t r) {
        if (r < runs.size()) {
            gathers.push_back(
                store.gather(Qwen4Manifest::layerUnit(input.layer), runs[r].experts, input.readPriority, profile));
        }
    };
    queueRun(0);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const Qwen4ExpertMajorRun& run = runs[r];
        queueRun(r + 1);
        // Each expert's pairs: a stretch of the run's pair list.
        std::vector<std::pair<std::size_t, std::size_t>> stretch(run.experts.size());
        for (std::size_t e = 0, at = 0; e < run.experts.size(); ++e) {
            const std::size_t begin = at;
            while (at < run.pairExperts.size() && run.pairExperts[at] == run.experts[e]) ++at;
            stretch[e] = {begin, at};
        }
        std::vector<array> runOutputs;
        Qwen4ExpertStore::Gather& gather = gathers.front();
        while (!gather.done()) {
            for (const Qwen4ExpertStore::Expert& expert : gather.next()) {
                const auto [begin, end] = stretch[expert.place];
                std::vector<std::int32_t> rows;
                rows.reserve(end - begin);
                for (std::size_t i = begin; i < end; ++i) {
                    rows.push_back(static_cast<std::int32_t>(run.pairs[i] / k));
                    order.push_back(run.pairs[i]);
                }
                const array xs = take(x, int32Array(rows, {static_cast<int>(rows.size())}), 0);
                array output = Qwen4MoE::singleExpertOutput(xs, expert.gate, expert.up, expert.down);
                async_eval({output});
                runOutputs.push_back(output);
                retained.push_back(std::move(output));
            }
        }
        // The run's tiles go back before the next run needs their room.
        eval(runOutputs);
        gathers.pop_front();
    }
    mark(profile, Phase::expertArrays);
    const int hidden = retained.empty() ? static_cast<int>(x.shape(1)) : retained.front().shape(1);
    std::vector<std::int32_t> inverse(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        inverse[static_cast<std::size_t>(order[i])] = static_cast<std::int32_t>(i);
    const array all = concatenate(retained, 0);
    const array restored = take(all, int32Array(inverse, {static_cast<int>(inverse.size())}), 0);
    return reshape(restored, {positions, static_cast<int>(k), hidden});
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
    mark(profile, Phase::expertPrefetch);
    const array outputs = qwen4StreamedExpertOutputs(x, selection.ids, input, store, profile);
    mark(profile, Phase::expertProducts, {outputs});
    const array weighted = astype(sum(multiply(outputs, expand_dims(selection.weights, -1)), 1), x.dtype());
    const array shared = Qwen4MoE::sharedExpert(x, input.shared);
    mark(profile, Phase::sharedExpert, {shared});
    return Qwen4FeedForwardOutput{add(weighted, shared), std::move(selection), std::nullopt};
}

}  // namespace corvane
