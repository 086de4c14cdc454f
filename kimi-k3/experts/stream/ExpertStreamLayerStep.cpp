// The work of one token in one layer of the expert stream engine: deterministic units, routing,
// the routed experts through either gather program, and the latent block's end.
#include <limits>
#include <string>

#include "array-bridge/operators/QwenNorm.hpp"
#include "kimi-k3/experts/stream/StreamExpertTiles.hpp"
#include "kimi-k3/experts/stream/ExpertStreamEngine.hpp"
#include "kimi-k3/operators/K3Activation.hpp"
#include "kimi-k3/operators/K3Router.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

using std::to_string;
using Unit = FlagshipLayerStreams::DeterministicUnit;

// The clock is stopped on both exits, so time spent in work that throws still counts. The array
// library evaluates lazily, so `work` has to call tensor::eval itself; otherwise it would be timed
// for building a graph, and the real cost would land in whichever caller evaluates later. `work`
// must return a value, because the result is held in a variable while the clock is read.
template <typename Work>
auto ExpertStreamEngine::computeTimed(Work&& work) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    try {
        auto result = work();
        addTime(computeNanoseconds_, MonotonicClock::nowNanoseconds() - start);
        return result;
    } catch (...) {
        addTime(computeNanoseconds_, MonotonicClock::nowNanoseconds() - start);
        throw;
    }
}

// Wraps the slot's bytes as a rows x cols array that reads straight from slot memory. The deleter
// captures the shared_ptr by value, which keeps the lease object itself alive as long as the
// array. A dtype other than "F32" is taken as bfloat16.
tensor::array ExpertStreamEngine::unitArray(const std::shared_ptr<SlotLease>& lease, const Unit& unit) {
    // One more reference on the lease, given back when the array library frees the array.
    lease->retain();
    return tensor::array(lease->bytes().data(), {static_cast<int>(unit.rows), static_cast<int>(unit.cols)},
                         unit.dtype == "F32" ? tensor::float32 : tensor::bfloat16,
                         [lease](void*) { lease->release(); });
}

// Multiplies x by the transpose of each unit and joins the products along the last axis, so the
// units act as consecutive row bands of one weight matrix and their order decides the output
// order. With x of [1, in] and two units of 4 rows by in columns, the two [1, 4] products become
// [1, 8].
tensor::array ExpertStreamEngine::project(TileReader& reader, const FlagshipLayerStreams::DeterministicStream& stream,
                                          const std::vector<Unit>& units, const tensor::array& x) {
    std::vector<tensor::array> results;
    for (const Unit& unit : units) {
        addDeterministicBytes(static_cast<std::uint64_t>(unit.length));
        const std::shared_ptr<SlotLease> lease = acquireTimed(reader, stream.region(unit));
        // The lease from acquireTimed must be given back exactly once on either path. The
        // reference taken in unitArray is separate and goes away with the array, so the slot is
        // unreferenced by this code only after both are returned.
        try {
            tensor::array weight = unitArray(lease, unit);
            results.push_back(computeTimed([&] {
                tensor::array product =
                    tensor::matmul(x, tensor::transpose(tensor::astype(std::move(weight), tensor::float32)));
                // Evaluating here, while the lease is held, finishes the read of slot memory. An
                // unevaluated product would keep the weight array, and through it the slot,
                // referenced until some later evaluation.
                tensor::eval({product});
                return product;
            }));
        } catch (...) {
            lease->release();
            throw;
        }
        lease->release();
    }
    if (results.size() == 1) return results.front();
    return tensor::concatenate(std::move(results), -1);
}

// Reads one unit as a flat float32 vector of rows x cols values, the form the router bias and the
// latent norm are used in. If the result still shares the slot's memory, which can happen when an
// F32 unit needs no conversion, unitArray's own reference keeps that memory valid after the
// release below.
tensor::array ExpertStreamEngine::unitVector(TileReader& reader,
                                             const FlagshipLayerStreams::DeterministicStream& stream,
                                             const Unit& unit) {
    addDeterministicBytes(static_cast<std::uint64_t>(unit.length));
    const std::shared_ptr<SlotLease> lease = acquireTimed(reader, stream.region(unit));
    try {
        tensor::array vector = tensor::reshape(tensor::astype(unitArray(lease, unit), tensor::float32),
                                               {static_cast<int>(unit.rows * unit.cols)});
        tensor::eval({vector});
        lease->release();
        return vector;
    } catch (...) {
        lease->release();
        throw;
    }
}

// Waits for each unit and gives its slot back at once, so the read is requested and accounted for
// as in project, but no array is built and nothing is computed.
void ExpertStreamEngine::streamOnly(TileReader& reader, const FlagshipLayerStreams::DeterministicStream& stream,
                                    const std::vector<Unit>& units) {
    for (const Unit& unit : units) {
        addDeterministicBytes(static_cast<std::uint64_t>(unit.length));
        acquireTimed(reader, stream.region(unit))->release();
    }
}

// Leaves the tile arithmetic to streamExpertProjection and passes the engine's accounting in as
// callbacks, so bytes, waits, compute time and dispatches of this path go to the same counters as
// those of batchedProjection.
tensor::array ExpertStreamEngine::expertProjection(const tensor::array& input, const Container& container,
                                                   std::int64_t slot) {
    // The temporary shared_ptr ends with this statement, so the reference depends on the reader
    // cache continuing to own the reader. Do not open another expert reader between here and the
    // last use.
    TileReader& reader = *expertReader(container);
    const StreamExpertAccount account{
        [this](std::uint64_t bytes) { addExpertBytes(bytes); },
        [this, &reader](const RegionDescriptor& region) { return acquireTimed(reader, region); },
        [this](const std::vector<tensor::array>& products) {
            // The dummy 0 is there because computeTimed cannot hold a void result.
            computeTimed([&] {
                tensor::eval(products);
                return 0;
            });
        },
        [this] { countDispatch(); }};
    return streamExpertProjection(input, container, slot, configuration_.granularity, account);
}

// Runs the experts one after another: w1 and w3 on g, the gated activation of both, then w2, whose
// output is scaled and added to a [1, latentSize] sum. weights[j] belongs to selection[j] by
// position; weights may be longer than the selection but never shorter. An empty selection returns
// zeros.
tensor::array ExpertStreamEngine::perExpertProgram(const FlagshipLayerStreams& layer,
                                                   const std::vector<std::int64_t>& selection,
                                                   const std::vector<float>& weights, const tensor::array& g) {
    tensor::array o = tensor::zeros({1, static_cast<int>(shape_.latentSize)}, tensor::float32);
    for (std::size_t j = 0; j < selection.size(); ++j) {
        const std::int64_t slot = layer.slot(selection[j]);
        const tensor::array gate = expertProjection(g, layer.container(ExpertProjection::w1), slot);
        const tensor::array up = expertProjection(g, layer.container(ExpertProjection::w3), slot);
        const tensor::array h = computeTimed([&] {
            tensor::array activated =
                K3Activation::situGated(tensor::concatenate({gate, up}, -1), shape_.situLinearBeta, shape_.situBeta);
            tensor::eval({activated});
            return activated;
        });
        const tensor::array out = expertProjection(h, layer.container(ExpertProjection::w2), slot);
        o = computeTimed([&] {
            tensor::array sum =
                tensor::add(o, tensor::multiply(tensor::reshape(out, {1, static_cast<int>(shape_.latentSize)}),
                                                tensor::array(weights[j])));
            // Evaluating the sum for each expert keeps the graph from growing with the selection
            // and puts the addition inside the timed section.
            tensor::eval({sum});
            return sum;
        });
    }
    return o;
}

// Applies one projection to all selected experts in groups of at most dispatchWidth_, one gather
// per group. With sharedInput each expert sees the same row and the result is [1, k, out];
// otherwise row j of the input belongs to selection[j] and the result is [k, 1, out].
// dispatchWidth_ must be positive or the loop would not advance.
tensor::array ExpertStreamEngine::batchedProjection(const tensor::array& input, bool sharedInput,
                                                    const FlagshipLayerStreams& layer, ExpertProjection projection,
                                                    const std::vector<std::int64_t>& selection) {
    const Container& container = layer.container(projection);
    TileReader& reader = *expertReader(container);
    const std::int64_t stride = container.layout.tileStride;
    const int out = static_cast<int>(container.outFeaturesPerExpert);
    const int in = static_cast<int>(container.inFeatures);
    std::vector<tensor::array> groups;
    for (std::size_t first = 0; first < selection.size(); first += static_cast<std::size_t>(dispatchWidth_)) {
        // The last group takes what is left: 16 experts at width 6 give groups of 6, 6 and 4.
        const std::size_t size = std::min(selection.size() - first, static_cast<std::size_t>(dispatchWidth_));
        std::vector<std::shared_ptr<SlotLease>> leases;
        // All leases of a group are held until its product is evaluated, so the expert pool must
        // have room for every region of a group at once. Wider dispatch or smaller regions
        // therefore need more slots.
        const auto releaseAll = [&] {
            for (const auto& lease : leases) lease->release();
            leases.clear();
        };
        try {
            std::vector<tensor::array> packed;
            std::vector<tensor::array> scales;
            for (std::size_t e = first; e < first + size; ++e) {
                const std::int64_t slot = layer.slot(selection[e]);
                for (const RegionDescriptor& region : expertRegions(container, slot)) {
                    addExpertBytes(static_cast<std::uint64_t>(region.length));
                    leases.push_back(acquireTimed(reader, region));
                    // A per-expert region carries all tiles of the expert, with band b starting at
                    // b * stride bytes. At other granularities a region is a single tile, so only
                    // band 0 exists.
                    const std::int64_t tiles =
                        configuration_.granularity == FetchGranularity::perExpert ? container.tilesPerExpert : 1;
                    for (std::int64_t band = 0; band < tiles; ++band) {
                        const MXFP4Weights weights = streamTileWeights(leases.back(), band * stride, container);
                        packed.push_back(weights.packed());
                        scales.push_back(weights.scales());
                    }
                }
            }
            const int n = static_cast<int>(size);
            tensor::array product = computeTimed([&] {
                // Tiles were pushed expert by expert and band by band, so joining them on the row
                // axis and reshaping gives each expert its own block of `out` rows; another push
                // order would mix rows between experts. MXFP4 keeps 4-bit values with one scale
                // per 32 of them: for in = 64 a row has 8 packed elements and 2 scales.
                const MXFP4Weights stack(tensor::reshape(tensor::concatenate(std::move(packed), 1), {n, out, in / 8}),
                                         tensor::reshape(tensor::concatenate(std::move(scales), 1), {n, out, in / 32}));
                // The ids are positions within this group's stack, not expert numbers, so they
                // restart at 0 for each group.
                std::vector<std::int32_t> ids(size);
                for (std::size_t i = 0; i < size; ++i) ids[i] = static_cast<std::int32_t>(i);
                tensor::array result = [&] {
                    if (sharedInput) {
                        const tensor::array indices(ids.data(), {1, n}, tensor::int32);
                        return stack.gatherMatmul(input, indices, true);  // [1, n, out]
                    }
                    const tensor::array indices(ids.data(), {n, 1}, tensor::int32);
                    // Picks the input rows of this group: for first = 6 and n = 6, rows 6 to 11,
                    // so that row i of the slice meets expert i of the stack.
                    const tensor::array rows =
                        tensor::slice(input, {static_cast<int>(first), 0},
                                      {static_cast<int>(first) + n, static_cast<int>(input.shape(1))});
                    return stack.gatherMatmul(rows, indices, true);  // [n, 1, out]
                }();
                countDispatch();
                tensor::eval({result});
                return result;
            });
            groups.push_back(std::move(product));
        } catch (...) {
            releaseAll();
            throw;
        }
        releaseAll();
    }
    // Experts lie on axis 1 when the input was shared and on axis 0 when each had its own row, so
    // the groups are joined on that axis to restore selection order.
    if (groups.size() == 1) return groups.front();
    return tensor::concatenate(std::move(groups), sharedInput ? 1 : 0);
}

// Computes the same weighted sum as perExpertProgram, but takes each projection across the whole
// selection before starting the next, which needs fewer and larger gathers.
tensor::array ExpertStreamEngine::batchedProgram(const FlagshipLayerStreams& layer,
                                                 const std::vector<std::int64_t>& selection,
                                                 const std::vector<float>& weights, const tensor::array& g) {
    const int k = static_cast<int>(selection.size());
    const int latent = static_cast<int>(shape_.latentSize);
    const tensor::array gate = batchedProjection(g, true, layer, ExpertProjection::w1, selection);
    const tensor::array up = batchedProjection(g, true, layer, ExpertProjection::w3, selection);
    const tensor::array h = computeTimed([&] {
        const tensor::array activated =
            K3Activation::situGated(tensor::concatenate({gate, up}, -1), shape_.situLinearBeta, shape_.situBeta);
        // Turns the activation into one row per expert, as the w2 gather needs. The width comes
        // from the element count: 4 experts and 2048 values give [4, 512]. std::max keeps the
        // divisor at 1 or more.
        tensor::array rows = tensor::reshape(activated, {k, static_cast<int>(activated.size()) / std::max(k, 1)});
        tensor::eval({rows});
        return rows;
    });
    const tensor::array out =
        tensor::reshape(batchedProjection(h, false, layer, ExpertProjection::w2, selection), {k, latent});
    return computeTimed([&] {
        // Adds in selection order starting from zero, as perExpertProgram does, but builds the
        // whole sum as one graph and evaluates it once.
        tensor::array o = tensor::zeros({1, latent}, tensor::float32);
        for (int j = 0; j < k; ++j) {
            o = tensor::add(o,
                            tensor::multiply(tensor::reshape(tensor::slice(out, {j, 0}, {j + 1, latent}), {1, latent}),
                                             tensor::array(weights[static_cast<std::size_t>(j)])));
        }
        tensor::eval({o});
        return o;
    });
}

// Only loads the layer's units and hands x back unchanged, so a dense layer contributes reads and
// waiting but no arithmetic.
tensor::array ExpertStreamEngine::denseLayerStep(const FlagshipLayerStreams& layer, const tensor::array& x) {
    if (!configuration_.streamDeterministic) return x;
    const auto& stream = layer.deterministic;
    const std::shared_ptr<TileReader> reader = deterministicReader(stream);
    std::vector<RegionDescriptor> regions;
    for (const Unit& unit : stream.units) regions.push_back(stream.region(unit));
    // The reader receives the full list before the first acquire, in the same order streamOnly
    // takes it, so its threads can read ahead.
    reader->schedule(regions);
    streamOnly(*reader, stream, stream.units);
    return x;
}

// Settles the expert selection first, so that expert reads can proceed while the deterministic
// units are worked on, then runs the experts and finishes the latent block. Needs a schedule for
// the layer: schedules_.at throws for a layer without one. With the deterministic stream off, the
// result is the latent-sized expert sum, not a hidden state.
tensor::array ExpertStreamEngine::layerStep(std::int64_t token, const FlagshipLayerStreams& layer,
                                            const tensor::array& x, const RoutingTrace& trace) {
    const DeterministicSchedule& schedule = schedules_.at(layer.layer);
    const auto& stream = layer.deterministic;
    const std::shared_ptr<TileReader> reader = deterministicReader(stream);
    const bool streamed = configuration_.streamDeterministic;

    // Ids from the trace take precedence; the router's own choice is used only when the trace has
    // none for this layer and token.
    std::optional<std::vector<std::int64_t>> selection = trace.selectedExperts(layer.layer, token);
    std::vector<float> weights;
    // Stays zero when nothing deterministic is streamed; the experts are then still read and
    // computed, on a zero input.
    tensor::array g = tensor::zeros({1, static_cast<int>(shape_.latentSize)}, tensor::float32);
    std::optional<tensor::array> shared;
    std::vector<Unit> overlap;
    for (const Unit& unit : schedule.overlap) {
        // Shared expert units are read through the sharedGate, sharedUp and sharedDown lists, so
        // keeping them here would request them twice.
        if (unit.role != "shared_expert") overlap.push_back(unit);
    }

    if (!streamed) {
        if (!selection) {
            throw TinyK3Error::configuration("the trace has no ids for layer " + to_string(layer.layer) + " token " +
                                             to_string(token) +
                                             ", and the deterministic stream that would produce them is switched off");
        }
        // Without router output each expert counts equally: 8 experts get 0.125 each. std::max
        // avoids dividing by zero for an empty selection.
        weights.assign(selection->size(), 1.0F / static_cast<float>(std::max<std::size_t>(1, selection->size())));
    } else {
        // The order of the add calls mirrors the order in which the units are acquired below, from
        // the router to latentUp. Change both together, or the read-ahead no longer matches the
        // consumption.
        std::vector<RegionDescriptor> regions;
        const auto add = [&](const std::vector<Unit>& units) {
            for (const Unit& unit : units) regions.push_back(stream.region(unit));
        };
        add(schedule.router);
        add({*schedule.routerBias});
        add(schedule.latentDown);
        add(overlap);
        add(schedule.sharedGate);
        add(schedule.sharedUp);
        add(schedule.sharedDown);
        add({*schedule.latentNorm});
        add(schedule.latentUp);
        reader->schedule(regions);

        const tensor::array logits = project(*reader, stream, schedule.router, x);
        const tensor::array bias = unitVector(*reader, stream, *schedule.routerBias);
        // The router runs even when the trace supplies the ids, because its weights are still
        // used: the j-th traced expert gets the j-th router weight, whichever expert the router
        // itself placed there.
        const K3Router::Selection routed = K3Router::select(logits, bias, layer.experts, shape_.expertsPerToken,
                                                            shape_.renormalize, shape_.routedScalingFactor);
        if (!selection) selection = routed.ids.front();
        tensor::array routedWeights = tensor::astype(routed.weights, tensor::float32);
        // data() is only valid on an evaluated array, and the values are copied into `weights` so
        // that nothing points into the array later.
        tensor::eval({routedWeights});
        const float* first = routedWeights.data<float>();
        weights.assign(first, first + routedWeights.size());
        // The gather programs index weights by position in the selection, so a longer selection
        // would read past the end. A shorter one is accepted and leaves the last weights unused.
        if (selection->size() > weights.size()) {
            throw TinyK3Error::configuration(
                "the trace selects " + to_string(selection->size()) + " experts for layer " + to_string(layer.layer) +
                " token " + to_string(token) + ", more than the " + to_string(weights.size()) + " the router weights");
        }
    }
    // Recorded before any expert is read, so a failure further down leaves this token's selection
    // in the map.
    realizedSelections_[layer.layer].push_back(*selection);

    for (const ExpertProjection projection : allExpertProjections) {
        const Container& container = layer.container(projection);
        std::vector<RegionDescriptor> regions;
        for (const std::int64_t expert : *selection) {
            for (const RegionDescriptor& region : expertRegions(container, layer.slot(expert))) {
                // Regions already cached in the expert pool are left out of the read-ahead; the
                // gather programs still acquire them like the others.
                if (!expertPool_->holdsCachedRegion(region.identity)) regions.push_back(region);
            }
        }
        expertReader(container)->schedule(regions);
    }

    if (streamed) {
        // latentDown depends only on x, so it and the shared expert can run while the scheduled
        // expert regions are being read.
        g = project(*reader, stream, schedule.latentDown, x);
        streamOnly(*reader, stream, overlap);
        if (configuration_.computeDeterministic) {
            const tensor::array gate = project(*reader, stream, schedule.sharedGate, x);
            const tensor::array up = project(*reader, stream, schedule.sharedUp, x);
            const tensor::array activated = computeTimed([&] {
                tensor::array a = K3Activation::situGated(tensor::concatenate({gate, up}, -1), shape_.situLinearBeta,
                                                          shape_.situBeta);
                tensor::eval({a});
                return a;
            });
            shared = project(*reader, stream, schedule.sharedDown, activated);
        } else {
            // With computation off the same shared expert units are still read, in the same order,
            // so the read volume stays comparable; `shared` stays empty and adds nothing at the
            // end.
            streamOnly(*reader, stream, schedule.sharedGate);
            streamOnly(*reader, stream, schedule.sharedUp);
            streamOnly(*reader, stream, schedule.sharedDown);
        }
    }

    tensor::array o = configuration_.gatherProgram == GatherProgram::batched
                          ? batchedProgram(layer, *selection, weights, g)
                          : perExpertProgram(layer, *selection, weights, g);
    if (!streamed) return o;

    // The norm applies to the finished expert sum, still in latent size, before latentUp widens
    // it.
    const tensor::array norm = unitVector(*reader, stream, *schedule.latentNorm);
    const tensor::array n = computeTimed([&] {
        tensor::array normed = QwenNorm::rmsNorm(o, norm, shape_.rmsNormEps);
        tensor::eval({normed});
        return normed;
    });
    tensor::array y = project(*reader, stream, schedule.latentUp, n);
    // The shared expert worked on x directly, so its output joins only after latentUp, where the
    // sizes agree.
    if (shared) y = tensor::add(y, *shared);
    // Evaluating here keeps this layer's graph, and the arrays it refers to, from being carried
    // into the next step.
    tensor::eval({y});
    return y;
}

}  // namespace corvane
