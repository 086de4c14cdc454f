/*
 * Sums the six byte counts of a turn with an overflow check and moves them to and from JSON.
 * Encoding and decoding share one key table, so the names written are the names read.
 */
#include "qwen4/runner/Qwen4StatedRunReads.hpp"

#include <stdexcept>

#include "platform/numbers/CheckedMath.hpp"
#include "runners/documents/NumberRecordKeys.hpp"

namespace corvane::Qwen4StatedRun {

std::optional<std::uint64_t> Reads::checkedTotal() const {
    return checkedSum(std::initializer_list<std::uint64_t>{layerDense, finalMixer, head, embedding, ngram, experts});
}

std::uint64_t Reads::total() const {
    // Wraps checkedTotal, so both sums cover the same fields and differ only in how overflow is
    // reported.
    if (const auto sum = checkedTotal()) return *sum;
    throw std::overflow_error("the bytes a Qwen4 turn read exceed 64 bits");
}

namespace {

const NumberRecordKeys<Reads>& readsKeys() {
    // Built once, on first use. A new field needs an entry here and a term in checkedTotal.
    static const NumberRecordKeys<Reads> keys({
        {"layerDense", &Reads::layerDense},
        {"finalMixer", &Reads::finalMixer},
        {"head", &Reads::head},
        {"embedding", &Reads::embedding},
        {"ngram", &Reads::ngram},
        {"experts", &Reads::experts},
    });
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const Reads& value) { readsKeys().encode(json, value); }

Reads decodeReads(const StrictReader& r) { return readsKeys().decode(r); }

void from_json(const nlohmann::json& json, Reads& value) { value = decodeReads(StrictReader(json)); }

}  // namespace corvane::Qwen4StatedRun
