#include "qwen4/model/Qwen4FeedForward.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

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

// Every chosen id mapped to its row in the stacks: [positions, k] int32.
array slotsOf(const std::vector<std::vector<std::int64_t>>& ids, const std::map<std::int64_t, std::int32_t>& rows,
              std::int64_t k) {
    std::vector<std::int32_t> slots;
    slots.reserve(ids.size() * static_cast<std::size_t>(k));
    for (const auto& position : ids) {
        for (const std::int64_t id : position) slots.push_back(rows.at(id));
    }
    return int32Array(slots, {static_cast<int>(ids.size()), static_cast<int>(k)});
}

// One position's routed outputs [1, k, H] formed straight over the pool's entries (no stack is
// copied), in the order chosen; each chosen expert's tiles are read in that order (gate, up,
// down). The shared expert is scheduled first, under the reads; the products are evaluated
// together with the layer.
array chosenExpertOutputs(const array& x, const std::vector<std::int64_t>& chosen, const Qwen4FeedForwardInput& input,
                          const Qwen4ExpertStore& store, Qwen4DecodeProfile* profile, std::optional<array>& shared) {
    using namespace tensor;
    store.scheduleChosenExperts(input.unit, chosen);
    shared = Qwen4MoE::sharedExpert(x, input.shared);
    async_eval({*shared});
    mark(profile, Phase::expertPrefetch);
    std::vector<array> outputs;
    outputs.reserve(chosen.size());
    for (const std::int64_t expert : chosen) {
        const AffineWeights gate = store.heldExpert(input.unit, Qwen4ExpertProjection::gate, expert, profile);
        const AffineWeights up = store.heldExpert(input.unit, Qwen4ExpertProjection::up, expert, profile);
        const AffineWeights down = store.heldExpert(input.unit, Qwen4ExpertProjection::down, expert, profile);
        // The first expert's entries are leased now: whatever a schedule left out for want of
        // slots starts reading at once rather than on demand later.
        if (outputs.empty()) store.scheduleChosenExperts(input.unit, chosen);
        outputs.push_back(Qwen4MoE::singleExpertOutput(x, gate, up, down));
    }
    mark(profile, Phase::expertArrays);
    const int hidden = outputs.front().shape(1);
    return reshape(concatenate(outputs, 0), {1, static_cast<int>(chosen.size()), hidden});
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

array qwen4ExpertMajorOutputs(const array& x, const std::vector<std::vector<std::int64_t>>& ids,
                              const std::string& unit, std::int64_t k, const Qwen4ExpertStore& store) {
    using namespace tensor;
    const std::vector<Qwen4ExpertMajorRun> runs = qwen4ExpertMajorRuns(ids, k);
    const int positions = static_cast<int>(ids.size());
    std::vector<array> retained;
    std::vector<std::int64_t> order;  // the pair number of each retained row
    if (!runs.empty()) store.scheduleExpertReads(unit, runs.front().experts);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const Qwen4ExpertMajorRun& run = runs[r];
        const Qwen4ExpertStore::Stacked stacked = store.stack(unit, run.experts);
        if (r + 1 < runs.size()) store.scheduleExpertReads(unit, runs[r + 1].experts);
        const int intermediate = static_cast<int>(stacked.stacks.gate.outFeatures());
        const int hidden = static_cast<int>(stacked.stacks.down.outFeatures());
        for (std::size_t first = 0; first < run.pairs.size(); first += qwen4ExpertMajorChunk) {
            const std::size_t end = std::min(run.pairs.size(), first + qwen4ExpertMajorChunk);
            const int chunk = static_cast<int>(end - first);
            std::vector<std::int32_t> rows, slots;
            for (std::size_t i = first; i < end; ++i) {
                rows.push_back(static_cast<std::int32_t>(run.pairs[i] / k));
                slots.push_back(stacked.rows.at(run.pairExperts[i]));
                order.push_back(run.pairs[i]);
            }
            const array xs = take(x, int32Array(rows, {chunk}), 0);
            const array slotArray = int32Array(slots, {chunk, 1});
            const array gate = stacked.stacks.gate.gatherMatmul(xs, slotArray, false);
            const array up = stacked.stacks.up.gatherMatmul(xs, slotArray, false);
            const array h = reshape(multiply(multiply(gate, sigmoid(gate)), up), {chunk, intermediate});
            array down = reshape(stacked.stacks.down.gatherMatmul(h, slotArray, false), {chunk, hidden});
            eval({down});
            retained.push_back(std::move(down));
        }
    }
    const int hidden = retained.empty() ? static_cast<int>(x.shape(1)) : retained.front().shape(1);
    std::vector<std::int32_t> inverse(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        inverse[static_cast<std::size_t>(order[i])] = static_cast<std::int32_t>(i);
    const array all = concatenate(retained, 0);
    const array restored = take(all, int32Array(inverse, {static_cast<int>(inverse.size())}), 0);
    return reshape(restored, {positions, static_cast<int>(k), hidden});
}

Qwen4FeedForwardOutput qwen4FeedForward(const array& x, const Qwen4FeedForwardInput& input,
                                        const Qwen4ExpertStore& store, Qwen4DecodeProfile* profile) {
    using namespace tensor;
    Qwen4Router::Selection selection = Qwen4Router::route(x, input.router, input.k, input.arithmetic);
    if (profile != nullptr && profile->active()) profile->addSyncs(1);
    mark(profile, Phase::router, {selection.weights});

    const std::int64_t positions = x.shape(0);
    std::optional<array> shared;
    array outputs = [&]() -> array {
        if (store.isResident()) {
            std::set<std::int64_t> distinct;
            for (const auto& position : selection.ids) distinct.insert(position.begin(), position.end());
            const Qwen4ExpertStore::Stacked stacked =
                store.stack(input.unit, std::vector<std::int64_t>(distinct.begin(), distinct.end()));
            return Qwen4MoE::routedExpertOutputs(x, stacked.stacks, selection.indices);
        }
        if (positions == 1 || input.schedule == Qwen4ExpertSchedule::tokenMajor) {
            std::set<std::int64_t> distinct;
            for (const auto& position : selection.ids) distinct.insert(position.begin(), position.end());
            const std::vector<std::int64_t> experts(distinct.begin(), distinct.end());
            if (positions == 1) return chosenExpertOutputs(x, selection.ids.front(), input, store, profile, shared);
            store.scheduleExpertReads(input.unit, experts);
            mark(profile, Phase::expertPrefetch);
            const Qwen4ExpertStore::Stacked stacked = store.stack(input.unit, experts, profile);
            mark(profile, Phase::expertArrays);
            return Qwen4MoE::routedExpertOutputs(x, stacked.stacks, slotsOf(selection.ids, stacked.rows, input.k));
        }
        return qwen4ExpertMajorOutputs(x, selection.ids, input.unit, input.k, store);
    }();
    mark(profile, Phase::expertProducts, {outputs});
    const array weighted = astype(sum(multiply(outputs, expand_dims(selection.weights, -1)), 1), x.dtype());
    if (!shared) shared = Qwen4MoE::sharedExpert(x, input.shared);
    mark(profile, Phase::sharedExpert, {*shared});
    return Qwen4FeedForwardOutput{add(weighted, *shared), std::move(selection)};
}

}  // namespace corvane
