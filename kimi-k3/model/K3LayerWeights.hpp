// The weight records a K3 source hands out: one layer's attention half (KDA or MLA) and its
// feed-forward half (dense MLP or latent mixture of experts). Letters: h hidden width, H KDA heads,
// D KDA head width, K convolution width, qr query latent, r key-value latent, F and G the per-head
// key widths without and with the shared key, Dv value width, n MLA heads, E experts, L routed
// latent width, m MLP width. Each record is a plain value holding array handles.
#pragma once

#include <optional>
#include <vector>

#include "kimi-k3/model/K3Projection.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

namespace K3KDA {
// Kimi delta attention, fourteen arrays in this order.
struct Weights {
    tensor::array qProj;        // [H·D, h]
    tensor::array kProj;        // [H·D, h]
    tensor::array vProj;        // [H·D, h]
    tensor::array qConv;        // [H·D, K] depthwise taps; column K-1 weighs the newest token
    tensor::array kConv;        // [H·D, K]
    tensor::array vConv;        // [H·D, K]
    tensor::array fAProj;       // [g, h] down factor of the decay gate
    tensor::array fBProj;       // [H·D, g] up factor of the decay gate
    tensor::array bProj;        // [H, h] write strength
    tensor::array gProj;        // [H·D, h] output gate
    tensor::array aLog;         // [H] per-head log decay rate, already bound
    tensor::array dtBias;       // [H·D] decay-gate bias
    tensor::array oNormWeight;  // [D] gated output norm, shared by the heads
    tensor::array oProj;        // [h, H·D]
    // Empty, or the q, k and v taps as the rows the convolution multiplies by (K3KDA::tapRows),
    // made once when the layer is bound; the step makes them itself when empty.
    std::vector<tensor::array> convolutionRows;

    // The fourteen arrays above, without the rows.
    std::vector<tensor::array> arrays() const;
};
}  // namespace K3KDA

namespace K3MLA {
// Multi-head latent attention, eight arrays in this order.
struct Weights {
    tensor::array qAProj;          // [qr, h]
    tensor::array qALayerNorm;     // [qr]
    tensor::array qBProj;          // [n·(F+G), qr]; n is derived from its rows
    tensor::array kvAProjWithMQA;  // [r+G, h]: r latent columns, then G shared-key columns
    tensor::array kvALayerNorm;    // [r]
    tensor::array kvBProj;         // [n·(F+Dv), r]: per head F key rows, then Dv value rows
    tensor::array gProj;           // [n·Dv, h]
    tensor::array oProj;           // [h, n·Dv]

    std::vector<tensor::array> arrays() const;
};
}  // namespace K3MLA

namespace K3MLP {
// A dense gated MLP; m is taken from the arrays.
struct DenseWeights {
    tensor::array gateProj;  // [m, h]
    tensor::array upProj;    // [m, h]
    tensor::array downProj;  // [h, m]
};

// The shared expert of a mixture-of-experts layer.
struct QuantizedWeights {
    K3Projection gateProj;
    K3Projection upProj;
    K3Projection downProj;

    static QuantizedWeights fromDense(tensor::array gate, tensor::array up, tensor::array down);
};
}  // namespace K3MLP

namespace K3MoE {
// A latent mixture of experts; the routed experts themselves come from the routed-expert backend.
struct Weights {
    tensor::array gateWeight;      // [E, h] router weight, used in float32
    tensor::array correctionBias;  // [E] added to the scores used for choice only
    K3Projection routedDownProj;   // [L, h]
    K3Projection routedUpProj;     // [h, L]
    tensor::array routedNorm;      // [L] norm of the weighted expert sum, when the configuration uses it
    K3MLP::QuantizedWeights shared;
};
}  // namespace K3MoE

struct TinyK3AttentionWeights {
    tensor::array inputLayerNorm;         // [h]
    tensor::array selfAttentionResScore;  // [h] score of the residual mix in front of attention
    std::optional<K3KDA::Weights> kda;    // on KDA layers
    std::optional<K3MLA::Weights> mla;    // on full-attention layers

    // Every array of the half: the two vectors, then the KDA arrays, then the MLA arrays.
    std::vector<tensor::array> arrays() const;
};

struct TinyK3FeedForwardWeights {
    tensor::array postAttentionLayerNorm;      // [h]
    tensor::array mlpResScore;                 // [h] score of the residual mix in front of the block
    std::optional<K3MLP::DenseWeights> dense;  // on dense layers
    std::optional<K3MoE::Weights> moe;         // on mixture-of-experts layers

    // The two vectors; the dense gate, up and down; then the MoE router weight, bias and routed
    // norm, the routed down and up projections' arrays and the shared expert's.
    std::vector<tensor::array> arrays() const;
    // The arrays of the projections, in list order.
    static std::vector<tensor::array> projectionArrays(const std::vector<K3Projection>& projections);
};

struct TinyK3LayerWeights {
    TinyK3AttentionWeights attention;
    TinyK3FeedForwardWeights feedForward;
};

}  // namespace corvane
