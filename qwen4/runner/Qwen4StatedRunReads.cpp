#include "qwen4/runner/Qwen4StatedRunReads.hpp"

#include <stdexcept>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane::Qwen4StatedRun {

std::optional<std::uint64_t> Reads::checkedTotal() const {
    return checkedSum(std::initializer_list<std::uint64_t>{layerDense, finalMixer, head, embedding, ngram, experts});
}

std::uint64_t Reads::total() const {
    if (const auto sum = checkedTotal()) return *sum;
    throw std::overflow_error("the bytes a Qwen4 turn read exceed 64 bits");
}

void to_json(nlohmann::json& json, const Reads& value) {
    json = nlohmann::json::object();
    json["layerDense"] = value.layerDense;
    json["finalMixer"] = value.finalMixer;
    json["head"] = value.head;
    json["embedding"] = value.embedding;
    json["ngram"] = value.ngram;
    json["experts"] = value.experts;
}

Reads decodeReads(const StrictReader& r) {
    Reads value;
    value.layerDense = r.uint64("layerDense");
    value.finalMixer = r.uint64("finalMixer");
    value.head = r.uint64("head");
    value.embedding = r.uint64("embedding");
    value.ngram = r.uint64("ngram");
    value.experts = r.uint64("experts");
    return value;
}

void from_json(const nlohmann::json& json, Reads& value) { value = decodeReads(StrictReader(json)); }

}  // namespace corvane::Qwen4StatedRun
