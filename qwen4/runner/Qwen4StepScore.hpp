// How decided one generated step of a Qwen4 reference-conformance turn was: the two best
// candidates with their log-probabilities and raw logits, the margin between them absolutely and
// in units of the arithmetic's resolution, ties at the top, and the forced id's rank. The
// log-probabilities are computed in the model's activation dtype on the run's device, then widened
// to float32, the way the reference generators compute them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

struct Qwen4StepScore {
    std::int64_t index = 0;
    std::int64_t token = 0;
    std::optional<std::int64_t> forcedTokenID;
    std::int64_t greedyTokenID = 0;
    std::int64_t top1 = 0;
    double top1LogProbability = 0;
    std::int64_t top2 = 0;
    double top2LogProbability = 0;
    double top1Logit = 0;
    double top2Logit = 0;
    double logSumExp = 0;
    double margin = 0;
    std::optional<double> logitStep;
    std::optional<double> marginSteps;
    std::optional<double> marginULPs;
    std::int64_t tiesAtTop = 0;
    std::optional<std::int64_t> forcedRank;
    std::optional<double> forcedLogProbability;
    std::optional<bool> top1IsForced;
    bool top1IsNotToken = false;

    static const std::string logProbabilityRule;

    // Scores one step's host logits (float32, one per vocabulary entry) computed in `dtype`.
    // Throws Qwen4Error: operatorInput for fewer than two logits, a logit that is not a bfloat16
    // value under bfloat16, or a forced id outside the vocabulary; configuration for a dtype other
    // than float32 or bfloat16.
    static Qwen4StepScore make(std::int64_t index, const std::vector<float>& logits, tensor::Dtype dtype,
                               std::int64_t greedyTokenID, std::int64_t token,
                               std::optional<std::int64_t> forcedTokenID);

    // 2^(floor(log2 |x|) - mantissa bits) for bfloat16, float16 and float32 at a finite, non-zero x.
    static std::optional<double> unitInLastPlace(tensor::Dtype dtype, double magnitude);
    // "float16", "float32", "bfloat16", else the tensor library's name of the dtype.
    static std::string dtypeName(tensor::Dtype dtype);

    friend bool operator==(const Qwen4StepScore&, const Qwen4StepScore&) = default;
};

// Optional fields only when present; decoding requires every other key.
void to_json(nlohmann::json& json, const Qwen4StepScore& score);
Qwen4StepScore decodeQwen4StepScore(const StrictReader& reader);
void from_json(const nlohmann::json& json, Qwen4StepScore& score);

}  // namespace corvane
