// The pass transient estimate's terms in exact checked arithmetic, saturating where they leave
// 64 bits.
#include "qwen4/state/Qwen4PassTransient.hpp"

#include <algorithm>
#include <limits>

#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "runners/documents/NumberRecordKeys.hpp"
#include "runs/memory/ByteArithmetic.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// An exact integer, or "overflowed" once a step leaves 128 bits.
class Exact {
public:
    Exact(std::int64_t value) : value_(value) {}  // NOLINT(google-explicit-constructor): the formulas read as written

    friend Exact operator+(Exact a, Exact b) {
        Exact r(0);
        r.overflowed_ = a.overflowed_ || b.overflowed_ || __builtin_add_overflow(a.value_, b.value_, &r.value_);
        return r;
    }
    friend Exact operator-(Exact a, Exact b) {
        Exact r(0);
        r.overflowed_ = a.overflowed_ || b.overflowed_ || __builtin_sub_overflow(a.value_, b.value_, &r.value_);
        return r;
    }
    friend Exact operator*(Exact a, Exact b) {
        Exact r(0);
        r.overflowed_ = a.overflowed_ || b.overflowed_ || __builtin_mul_overflow(a.value_, b.value_, &r.value_);
        return r;
    }
    // The larger; an overflowed operand wins (it stands for a size beyond every other).
    friend Exact larger(Exact a, Exact b) {
        if (a.overflowed_) return a;
        if (b.overflowed_) return b;
        return a.value_ >= b.value_ ? a : b;
    }
    friend Exact smaller(Exact a, Exact b) {
        if (a.overflowed_) return b;
        if (b.overflowed_) return a;
        return a.value_ <= b.value_ ? a : b;
    }
    bool positive() const { return overflowed_ || value_ > 0; }
    // ⌊this / d⌋ for a positive d that did not overflow (the estimate's divisors are products of
    // positive configuration counts); an overflowed dividend stays overflowed.
    Exact quotient(Exact d) const {
        if (overflowed_ || d.overflowed_ || d.value_ <= 0) return *this;
        Exact r(0);
        r.value_ = value_ >= 0 ? value_ / d.value_ : -((-value_ + d.value_ - 1) / d.value_);
        return r;
    }

    // The byte count: UINT64_MAX when it overflowed, is negative or leaves 64 bits.
    std::uint64_t bytes() const {
        if (overflowed_ || value_ < 0 || value_ > static_cast<__int128>(saturated)) return saturated;
        return static_cast<std::uint64_t>(value_);
    }

private:
    __int128 value_ = 0;
    bool overflowed_ = false;
};

// ⌊a / b⌋ for b > 0.
std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

using bytes::saturatingAdd;

}  // namespace

Qwen4PassTransient Qwen4PassTransient::estimate(const Qwen4Config& config, std::int64_t tokens, std::int64_t context,
                                                std::int64_t activationBytes, bool residentExperts,
                                                std::int64_t attentionScoreBytes, std::uint64_t rowReadBytesPerToken) {
    const Exact H = config.hiddenSize, S = config.hyperConnectionCount, R = config.hyperConnectionLowRank;
    const Exact W = S * H;
    const Exact KH = config.linearKeyHeadCount, VH = config.linearValueHeadCount;
    const Exact KD = config.linearKeyHeadDimension, VD = config.linearValueHeadDimension;
    const Exact CK = config.linearConvolutionKernel;
    const Exact F = Exact(2) * KH * KD + VH * VD, E = VH * VD;
    const Exact AH = config.attentionHeadCount, KVH = config.keyValueHeadCount, HD = config.attentionHeadDimension;
    const Exact Pq = AH * HD, Pkv = KVH * HD;
    const Exact IH = config.indexerHeadCount, ID = config.indexerHeadDimension;
    const Exact X = config.routedExpertCount, K = config.expertsPerToken;
    const Exact EI = config.expertIntermediateSize, SI = config.sharedExpertIntermediateSize;
    const Exact PD = config.pleEmbedDimension, PK = config.pleConvolutionKernel, NG = config.ngramSize;
    const Exact T = tokens, c = activationBytes, e = attentionScoreBytes;

    Qwen4PassTransient r;
    r.tokens = tokens;
    r.context = std::max(context, tokens);
    const Exact C = r.context;

    // Row reads beyond 63 bits stand for a size no pass holds: a value past 64 bits, so that every
    // term holding them saturates.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const Exact reads = rowReadBytesPerToken > static_cast<std::uint64_t>(most)
                            ? Exact(most) * Exact(most)
                            : Exact(static_cast<std::int64_t>(rowReadBytesPerToken));
    const Exact heldReads = Exact(2) * T * reads;

    r.streamBytes = (T * W * c).bytes();
    r.embeddingBytes = (T * (Exact(4) * H + H * c + W * c) + heldReads).bytes();
    r.mixerBytes =
        (T * (Exact(16) * W + Exact(4) * W * c + Exact(5) * S * c + Exact(4) * R * c + Exact(4) * H)).bytes();
    r.updateBytes = (Exact(2) * T * W * c).bytes();
    r.gatedDeltaNetBytes =
        (T * (c * (Exact(5) * F + Exact(6) * E + Exact(4) * VH + Exact(2) * H) + (Exact(8) * CK + Exact(20)) * F +
              Exact(40) * VH + Exact(36) * VH * KD + Exact(36) * E) +
         (CK - Exact(1)) * F * (c + Exact(4)) + Exact(192) * VH * KD * VD)
            .bytes();

    Exact A = 0, Q = 0, Nsel = 0, f = 0;
    // A geometry the attention refuses only drops the score and cache terms.
    if (Qwen4SparseAttentionGeometry::sizedBy(config)) {
        const std::int64_t CR = config.indexerCompressRatio, B = config.indexerBudget;
        f = floorDivide(r.context, CR);
        const Exact covered = Exact(CR) * (Exact(floorDivide(B, CR)) + Exact(1)) - Exact(1);
        Nsel = larger(Exact(0), smaller(T, C - covered));
        const Exact Kc = Exact(2) * C * Pkv * (c + Exact(4));
        const Exact Is = Nsel.positive() ? Exact(4) * IH * Nsel * ID + f * ID * (c + Exact(4)) +
                                               Exact(4) * Nsel * f * (IH + Exact(1))
                                         : Exact(0);
        // One chunk of scores: as many rows as keep it within the bound (at least one, at most the
        // pass), over at most C positions, so never more than min(4 AH C T, max(e, 4 AH C)). The
        // chunk holds four arrays of that size (the product, its scaling, the mask applied and the
        // softmax) and its mask three times over (host bytes, their copy, the boolean view), one
        // byte per row and position.
        const Exact row = Exact(4) * AH * C;
        const Exact S = smaller(row * T, larger(e, row));
        const Exact mask = Exact(3) * S.quotient(Exact(4) * AH);
        A = larger(larger(Is, Kc) + Exact(4) * Nsel * f,
                   Kc + Exact(12) * T * Pq + Exact(4) * S + mask + Exact(3) * T * Pq * c + T * H * c);
        Q = larger(larger(S, row), larger(Exact(4) * C * Pkv, Exact(4) * IH * Nsel * f));
    }
    r.sparseAttentionBytes = (T * (Exact(5) * Pq * c + Exact(32) * Pq + Exact(4) * Pkv * c + Exact(32) * Pkv +
                                   (Exact(2) * IH + Exact(1)) * ID * c) +
                              A)
                                 .bytes();

    // Streamed experts over several tokens go in chunks of up to 256 (token, expert) rows; one
    // token's K experts are applied straight over the pool's entries, K rows.
    const Exact streamedRows = tokens == 1 ? K : Exact(256);
    const Exact G = residentExperts ? T * (Exact(5) * K * EI * c + K * H * c)
                                    : Exact(3) * T * K * H * c + streamedRows * (Exact(2) * H * c + Exact(4) * EI * c);
    r.feedForwardBytes =
        (T * (Exact(4) * H + Exact(12) * X + Exact(16) * K) + G + T * (Exact(4) * K * H + Exact(4) * H + H * c) +
         T * (Exact(5) * SI * c + Exact(3) * H * c + Exact(4) * c) + T * H * c)
            .bytes();
    r.pleBytes = config.pleLayerIDs.empty() ? 0
                                            : (T * ((Exact(4) + c) * PD + Exact(52) * W + Exact(11) * W * c + H * c) +
                                               (PK - Exact(1)) * NG * W * c + heldReads)
                                                  .bytes();

    // The head's logits over the last row: V in the activation type, while they are read back also
    // their float32 copy and the host vector (4 V each); while its windows are joined, the windows
    // and the joined row (2 V c); and the previous pass's host logits, which its caller holds until
    // this pass returns (4 V). The row reads come from many small heap blocks, which stay resident
    // in the heap that served them until the pass is over, so the head, last, still sees them.
    const Exact V = config.vocabularySize;
    r.headBytes = (V * (larger(Exact(2) * c, c + Exact(8)) + Exact(4)) + heldReads).bytes();

    Exact widest = larger(larger(Exact(4) * K * H, Exact(4) * W), larger(Exact(4) * F, Exact(4) * Pq));
    widest = larger(widest, larger(larger(Exact(4) * X, Exact(4) * PD), K * H * c));
    r.largestArrayBytes = larger(larger(T * widest, Exact(4) * VH * KD * VD), larger(Q, Exact(4) * V)).bytes();
    return r;
}

std::uint64_t Qwen4PassTransient::gatedDeltaNetPhaseBytes() const {
    return saturatingAdd(saturatingAdd(mixerBytes, gatedDeltaNetBytes), updateBytes);
}

std::uint64_t Qwen4PassTransient::sparseAttentionPhaseBytes() const {
    return saturatingAdd(saturatingAdd(mixerBytes, sparseAttentionBytes), updateBytes);
}

std::uint64_t Qwen4PassTransient::feedForwardPhaseBytes() const {
    return saturatingAdd(saturatingAdd(mixerBytes, feedForwardBytes), updateBytes);
}

std::uint64_t Qwen4PassTransient::headPhaseBytes() const { return saturatingAdd(mixerBytes, headBytes); }

std::uint64_t Qwen4PassTransient::peakBytes() const {
    const std::uint64_t largest =
        std::max({embeddingBytes, pleBytes, gatedDeltaNetPhaseBytes(), sparseAttentionPhaseBytes(),
                  feedForwardPhaseBytes(), headPhaseBytes(), mixerBytes});
    return saturatingAdd(streamBytes, largest);
}

namespace {

const NumberRecordKeys<Qwen4PassTransient>& passTransientKeys() {
    static const NumberRecordKeys<Qwen4PassTransient> keys({
        {"tokens", &Qwen4PassTransient::tokens},
        {"context", &Qwen4PassTransient::context},
        {"streamBytes", &Qwen4PassTransient::streamBytes},
        {"embeddingBytes", &Qwen4PassTransient::embeddingBytes},
        {"mixerBytes", &Qwen4PassTransient::mixerBytes},
        {"updateBytes", &Qwen4PassTransient::updateBytes},
        {"gatedDeltaNetBytes", &Qwen4PassTransient::gatedDeltaNetBytes},
        {"sparseAttentionBytes", &Qwen4PassTransient::sparseAttentionBytes},
        {"feedForwardBytes", &Qwen4PassTransient::feedForwardBytes},
        {"pleBytes", &Qwen4PassTransient::pleBytes},
        {"headBytes", &Qwen4PassTransient::headBytes},
        {"largestArrayBytes", &Qwen4PassTransient::largestArrayBytes},
    });
    return keys;
}

}  // namespace

Qwen4PassTransient decodeQwen4PassTransient(const StrictReader& r) { return passTransientKeys().decode(r); }

void to_json(nlohmann::json& json, const Qwen4PassTransient& t) { passTransientKeys().encode(json, t); }

void from_json(const nlohmann::json& json, Qwen4PassTransient& transient) {
    transient = decodeQwen4PassTransient(StrictReader(json));
}

}  // namespace corvane
