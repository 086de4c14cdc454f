/*
 * Adds up a model's six read counters with an overflow check and converts them to and from JSON.
 * The throwing sum is built on the optional one, and both JSON directions go through a single key
 * table.
 */
#include "qwen4/runner/Qwen4TurnReads.hpp"

#include <stdexcept>

#include "platform/numbers/CheckedMath.hpp"
#include "runners/documents/NumberRecordKeys.hpp"

namespace corvane {

std::optional<std::uint64_t> Qwen4TurnReads::checkedTotal() const {
    // One count at the 64-bit maximum and another of 1 give no value, not a wrapped 0.
    return checkedSum(std::initializer_list<std::uint64_t>{layerDense, finalMixer, head, embedding, ngram, experts});
}

std::uint64_t Qwen4TurnReads::total() const {
    if (const auto sum = checkedTotal()) return *sum;
    throw std::overflow_error("the bytes a Qwen4 turn read exceed 64 bits");
}

namespace {

const NumberRecordKeys<Qwen4TurnReads>& readsKeys() {
    // Initialized on the first call and shared afterwards. A counter added to the struct must be
    // listed both here and in the sum above.
    static const NumberRecordKeys<Qwen4TurnReads> keys({
        {"layerDense", &Qwen4TurnReads::layerDense},
        {"finalMixer", &Qwen4TurnReads::finalMixer},
        {"head", &Qwen4TurnReads::head},
        {"embedding", &Qwen4TurnReads::embedding},
        {"ngram", &Qwen4TurnReads::ngram},
        {"experts", &Qwen4TurnReads::experts},
    });
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const Qwen4TurnReads& value) { readsKeys().encode(json, value); }

Qwen4TurnReads decodeQwen4TurnReads(const StrictReader& r) { return readsKeys().decode(r); }

void from_json(const nlohmann::json& json, Qwen4TurnReads& value) { value = decodeQwen4TurnReads(StrictReader(json)); }

}  // namespace corvane
