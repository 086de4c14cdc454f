/*
 * Builds a small K3 model from one seed in two forms, arrays for the model under test and doubles
 * for the reference, so a test can run both and compare. Weights are drawn as pairs, and the two
 * halves of a pair go one to each side. Routed experts go to the tile backend and the other arrays
 * to the recording source. During a forward the source logs its embedding, layer and head calls,
 * and either of the two can be told to fail on one layer.
 */
#include "kimi-k3/forward/tests/K3ModelFixture.hpp"

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::testing {

// Throws before the base class sees the request, so no tile of the failing layer reaches compute.
// With failOnLayer empty, or on another layer, the base class serves its tiles as usual.
void DenseExpertBackend::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                            const std::vector<std::int64_t>& experts,
                                            const std::function<void(std::span<const LandedTile>)>& compute) {
    if (failOnLayer && *failOnLayer == layer) throw std::runtime_error("expert read failed");
    MatrixExpertTiles::forEachLandedGroup(layer, projection, experts, compute);
}

// Takes rows along axis 0, so the result has one row per id in the order given, and a repeated id
// repeats its row. The log entry leaves the ids out, so a call list does not depend on the prompt.
tensor::array RecordingWeightSource::embeddingRows(const std::vector<std::int64_t>& ids) {
    calls.emplace_back("embeddingRows");
    std::vector<std::int32_t> indices(ids.begin(), ids.end());
    const tensor::array index(indices.data(), tensor::Shape{static_cast<int>(indices.size())}, tensor::int32);
    return tensor::take(embedding, index, 0);
}

// The call is logged before the lookup, so a layer number past the end is already in the list when
// at() throws std::out_of_range.
TinyK3LayerWeights RecordingWeightSource::layerWeights(std::int64_t layer) {
    calls.push_back("layerWeights " + std::to_string(layer));
    return layers.at(static_cast<std::size_t>(layer));
}

TinyK3AttentionWeights RecordingWeightSource::attentionWeights(std::int64_t layer) {
    calls.push_back("attentionWeights " + std::to_string(layer));
    return layers.at(static_cast<std::size_t>(layer)).attention;
}

// Logs first and throws second: the failure test expects this call in the list although it fails.
// With the throw first, its two cases could not share one expected list.
TinyK3FeedForwardWeights RecordingWeightSource::feedForwardWeights(std::int64_t layer) {
    calls.push_back("feedForwardWeights " + std::to_string(layer));
    if (failFeedForwardOf && *failFeedForwardOf == layer) throw std::runtime_error("feed-forward read failed");
    return layers.at(static_cast<std::size_t>(layer)).feedForward;
}

// Releasing only logs. The weights stay in layers, so one source can serve forward after forward,
// as the rerun and chunk-size tests need.
void RecordingWeightSource::releaseAttention(std::int64_t layer) {
    calls.push_back("releaseAttention " + std::to_string(layer));
}

void RecordingWeightSource::releaseLayer(std::int64_t layer) {
    calls.push_back("releaseLayer " + std::to_string(layer));
}

// The slice end is exclusive and the columns span the whole hidden width: first 63 and count 1
// take row 63 alone.
tensor::array RecordingWeightSource::lmHeadRows(std::int64_t first, std::int64_t count) {
    calls.push_back("lmHeadRows " + std::to_string(first) + " " + std::to_string(count));
    return tensor::slice(lmHead, {static_cast<int>(first), 0},
                         {static_cast<int>(first + count), static_cast<int>(configuration.hiddenSize)});
}

// One generator made from the seed serves all the draws, so adding, dropping or moving a draw can
// change the weights drawn after it, and with them the results of tests that use the seed. The
// config decides the shapes and which draws are made, so it must be final before this call.
SeededK3Model seededK3Model(const TinyK3Config& config, std::uint32_t seed) {
    SeededWeights make(seed);
    SeededK3Model model{config, {}, {}, {}, {}};
    const int h = static_cast<int>(config.hiddenSize);
    const int vocabulary = static_cast<int>(config.vocabSize);
    const int heads = static_cast<int>(config.kdaNumHeads);
    const int headDim = static_cast<int>(config.kdaHeadDim);
    const int channels = heads * headDim;
    const int kernel = static_cast<int>(config.kdaShortConvKernelSize);
    const int n = static_cast<int>(config.numAttentionHeads);
    const int nope = static_cast<int>(config.qkNopeHeadDim);
    const int rope = static_cast<int>(config.qkRopeHeadDim);
    const int dv = static_cast<int>(config.vHeadDim);
    const int qr = static_cast<int>(config.qLoraRank);
    const int r = static_cast<int>(config.kvLoraRank);
    const int m = static_cast<int>(config.intermediateSize);
    const int experts = static_cast<int>(config.numExperts);
    const int latent = static_cast<int>(config.routedExpertHiddenSize);
    const int inner = static_cast<int>(config.moeIntermediateSize);
    const int shared = inner * static_cast<int>(config.numSharedExperts);

    model.source.configuration = config;
    const PairedWeight embedding = make.uniform({vocabulary, h}, 1.0);
    const PairedWeight head = make.uniform({vocabulary, h}, 0.3);
    const PairedWeight outputScore = make.uniform({h}, 0.5);
    const PairedWeight finalNorm = make.between({h}, 0.9, 1.1);
    model.source.embedding = embedding.array;
    model.source.lmHead = head.array;
    model.source.outputScore = outputScore.array;
    model.source.finalNorm = finalNorm.array;
    model.reference.embedding = embedding.matrix;
    model.reference.lmHead = head.matrix;
    model.reference.outputAttnResScore = outputScore.vector();
    model.reference.finalNorm = finalNorm.vector();

    for (std::int64_t i = 0; i < config.numHiddenLayers; ++i) {
        const PairedWeight inputNorm = make.between({h}, 0.9, 1.1), preScore = make.uniform({h}, 0.5),
                           postNorm = make.between({h}, 0.9, 1.1), mlpScore = make.uniform({h}, 0.5);
        TinyK3LayerWeights layer{TinyK3AttentionWeights{inputNorm.array, preScore.array, std::nullopt, std::nullopt},
                                 TinyK3FeedForwardWeights{postNorm.array, mlpScore.array, std::nullopt, std::nullopt}};
        k3reference::LayerWeights ref;
        ref.inputLayerNorm = inputNorm.vector();
        ref.selfAttentionResScore = preScore.vector();
        ref.postAttentionLayerNorm = postNorm.vector();
        ref.mlpResScore = mlpScore.vector();
        if (config.isKDALayer(i)) {
            // Shapes are output by input. The q, k, v and g projections have a row per channel, b
            // a row per head, and the convolutions one kernel per channel. fa and fb form a pair
            // through a width of 4.
            const PairedWeight q = make.uniform({channels, h}, 0.3), k = make.uniform({channels, h}, 0.3),
                               v = make.uniform({channels, h}, 0.3), qc = make.uniform({channels, kernel}, 0.6),
                               kc = make.uniform({channels, kernel}, 0.6), vc = make.uniform({channels, kernel}, 0.6),
                               fa = make.uniform({4, h}, 0.3), fb = make.uniform({channels, 4}, 0.5),
                               b = make.uniform({heads, h}, 0.3), g = make.uniform({channels, h}, 0.3),
                               aLog = make.between({heads}, -1.0, 0.5), dt = make.uniform({channels}, 0.5),
                               norm = make.between({headDim}, 0.5, 1.5), o = make.uniform({h, channels}, 0.2);
            layer.attention.kda =
                K3KDA::Weights{q.array, k.array, v.array,    qc.array, kc.array,   vc.array, fa.array, fb.array,
                               b.array, g.array, aLog.array, dt.array, norm.array, o.array,  {}};
            ref.kda = k3reference::KDAWeights{q.matrix,      k.matrix,    v.matrix,      qc.matrix, kc.matrix,
                                              vc.matrix,     fa.matrix,   fb.matrix,     b.matrix,  g.matrix,
                                              aLog.vector(), dt.vector(), norm.vector(), o.matrix};
        } else {
            // kva yields r + rope values per token, but kvaNorm and kvb take only r of them: the
            // rope values go past the norm and the expansion and are not per head. kvb gives each
            // of the n heads nope + dv values, and qb gives each head nope + rope for its query.
            const PairedWeight qa = make.uniform({qr, h}, 0.3), qaNorm = make.between({qr}, 0.5, 1.5),
                               qb = make.uniform({n * (nope + rope), qr}, 0.4), kva = make.uniform({r + rope, h}, 0.3),
                               kvaNorm = make.between({r}, 0.5, 1.5), kvb = make.uniform({n * (nope + dv), r}, 0.4),
                               g = make.uniform({n * dv, h}, 0.3), o = make.uniform({h, n * dv}, 0.2);
            layer.attention.mla =
                K3MLA::Weights{qa.array, qaNorm.array, qb.array, kva.array, kvaNorm.array, kvb.array, g.array, o.array};
            ref.mla = k3reference::MLAWeights{qa.matrix,        qaNorm.vector(), qb.matrix, kva.matrix,
                                              kvaNorm.vector(), kvb.matrix,      g.matrix,  o.matrix};
        }
        if (config.isDenseLayer(i)) {
            const PairedWeight gate = make.uniform({m, h}, 0.3), up = make.uniform({m, h}, 0.3),
                               down = make.uniform({h, m}, 0.2);
            layer.feedForward.dense = K3MLP::DenseWeights{gate.array, up.array, down.array};
            ref.dense = k3reference::DenseMLPWeights{gate.matrix, up.matrix, down.matrix};
        } else {
            // Routed experts work in the latent width: down takes h to latent, the experts go from
            // latent to inner and back, and up returns to h. The shared expert takes h directly.
            const PairedWeight router = make.uniform({experts, h}, 0.5), bias = make.uniform({experts}, 0.1),
                               down = make.uniform({latent, h}, 0.3), up = make.uniform({h, latent}, 0.3),
                               norm = make.between({latent}, 0.5, 1.5), sharedGate = make.uniform({shared, h}, 0.3),
                               sharedUp = make.uniform({shared, h}, 0.3), sharedDown = make.uniform({h, shared}, 0.2);
            std::vector<PairedWeight> w1s, w2s, w3s;
            k3reference::LatentMoEWeights moe{
                router.matrix,
                bias.vector(),
                down.matrix,
                up.matrix,
                norm.vector(),
                k3reference::DenseMLPWeights{sharedGate.matrix, sharedUp.matrix, sharedDown.matrix},
                {},
                {},
                {},
                {}};
            // A position in these lists is the expert's number, for the tiles and the reference
            // alike, so all six must grow together. The draws are MXFP4 ones because a value that
            // format cannot hold would differ between the tiles and the doubles.
            for (int e = 0; e < experts; ++e) {
                const PairedWeight w1 = make.mxfp4Uniform(inner, latent, 0.3),
                                   w2 = make.mxfp4Uniform(latent, inner, 0.3),
                                   w3 = make.mxfp4Uniform(inner, latent, 0.3);
                moe.w1.push_back(w1.matrix);
                moe.w2.push_back(w2.matrix);
                moe.w3.push_back(w3.matrix);
                w1s.push_back(w1);
                w2s.push_back(w2);
                w3s.push_back(w3);
            }
            // The routed experts are not part of layer.feedForward: the model reaches them through
            // the backend, under the same layer index i.
            setExpertTiles(model.backend, i, w1s, w2s, w3s);
            layer.feedForward.moe =
                K3MoE::Weights{router.array,
                               bias.array,
                               K3Projection::dense(down.array),
                               K3Projection::dense(up.array),
                               norm.array,
                               K3MLP::QuantizedWeights::fromDense(sharedGate.array, sharedUp.array, sharedDown.array)};
            ref.moe = std::move(moe);
        }
        model.source.layers.push_back(std::move(layer));
        model.reference.layers.push_back(std::move(ref));
    }

    model.settings = referenceSettings(config);
    return model;
}

}  // namespace corvane::testing
