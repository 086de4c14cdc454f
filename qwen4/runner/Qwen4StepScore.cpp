/*
 * Scores one decoding step from its raw logits. The make function checks the input, computes
 * log-probabilities on the tensor side in the given dtype, copies them to host floats, and derives
 * the two best candidates, their margin, ties and the forced id's rank from that copy. Margins are
 * also expressed in floating-point steps through unitInLastPlace, so a close call can be told from
 * rounding. One key table carries the finished record to and from JSON.
 */
#include "qwen4/runner/Qwen4StepScore.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "runners/documents/RecordKeys.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

Qwen4Error operatorInput(std::string message) { return Qwen4Error(Qwen4Error::OperatorInput{std::move(message)}); }

// The shortest decimal text that reads back as the same float.
std::string shortestText(float value) {
    char buffer[64];
    // to_chars writes no terminating zero, so the string is built from the returned end pointer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

bool isBFloat16Value(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0xFFFFu) == 0;
}

// The strict comparison keeps the lowest index among equal values. The start index is taken
// without a check against skip, so callers must not pass the same index for both; a skip equal to
// the size masks nothing.
std::size_t firstMaximum(const std::vector<float>& values, std::size_t start, std::size_t skip) {
    std::size_t best = start;
    for (std::size_t i = start + 1; i < values.size(); ++i)
        if (i != skip && values[i] > values[best]) best = i;
    return best;
}

}  // namespace

const std::string Qwen4StepScore::logProbabilityRule =
    "logits narrowed to the head's dtype, logits - logsumexp(logits) in that dtype on the run's device (mlx-lm's "
    "and mlx-vlm's generate_step), widened to float32; top1 the first index of the maximum, top2 the first index "
    "of the maximum with top1 masked";

std::string Qwen4StepScore::dtypeName(tensor::Dtype dtype) {
    if (dtype == tensor::float16) return "float16";
    if (dtype == tensor::float32) return "float32";
    if (dtype == tensor::bfloat16) return "bfloat16";
    return std::string(tensor::dtype_name(dtype));
}

std::optional<double> Qwen4StepScore::unitInLastPlace(tensor::Dtype dtype, double magnitude) {
    int mantissaBits = 0;
    if (dtype == tensor::bfloat16) {
        mantissaBits = 7;
    } else if (dtype == tensor::float16) {
        mantissaBits = 10;
    } else if (dtype == tensor::float32) {
        mantissaBits = 23;
    } else {
        return std::nullopt;
    }
    // Zero and non-finite values have no binary exponent to scale from.
    if (!std::isfinite(magnitude) || magnitude == 0) return std::nullopt;
    // For bfloat16 at 20.0 the exponent is 4, giving 2^(4 - 7) = 0.125; float32 at the same value
    // gives 2^-19.
    return std::ldexp(1.0, std::ilogb(std::fabs(magnitude)) - mantissaBits);
}

Qwen4StepScore Qwen4StepScore::make(std::int64_t index, const std::vector<float>& logits, tensor::Dtype dtype,
                                    std::int64_t greedyTokenID, std::int64_t token,
                                    std::optional<std::int64_t> forcedTokenID) {
    const std::size_t count = logits.size();
    // The runner-up search below needs a second entry to return.
    if (count < 2) throw operatorInput("a step needs at least two logits, got " + std::to_string(count));
    if (dtype == tensor::bfloat16) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!isBFloat16Value(logits[i])) {
                throw operatorInput("logit " + std::to_string(i) + " (" + shortestText(logits[i]) +
                                    ") is not a bfloat16 value; the head did not compute in the activation dtype");
            }
        }
    } else if (dtype != tensor::float32) {
        // float16 is refused here even though unitInLastPlace can measure it.
        throw Qwen4Error::configuration("no log-probability rule for logits in " + dtypeName(dtype));
    }
    // The array shape holds 32-bit dimensions, so the count must fit before the cast below.
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw operatorInput("a step of " + std::to_string(count) + " logits is larger than one array row");

    const tensor::array wide(logits.data(), tensor::Shape{1, static_cast<std::int32_t>(count)}, tensor::float32);
    // Under bfloat16 the check above has shown that this narrowing loses nothing.
    const tensor::array narrowed = tensor::astype(wide, dtype);
    const tensor::array lse = tensor::logsumexp(narrowed, true);
    const tensor::array lp = tensor::subtract(narrowed, lse);
    tensor::eval({lse, lp});
    // Widening comes after the subtraction, so the rounding of the head's dtype stays in the
    // result. The contiguous copy lets the host read the row through a plain pointer in index
    // order.
    tensor::array lp32 = tensor::contiguous(tensor::astype(lp, tensor::float32));
    tensor::array lse32 = tensor::astype(lse, tensor::float32);
    // Both arrays must be evaluated before the host reads them.
    tensor::eval({lp32, lse32});
    const float* lpData = lp32.data<float>();
    const std::vector<float> values(lpData, lpData + count);

    Qwen4StepScore score;
    score.index = index;
    score.token = token;
    score.forcedTokenID = forcedTokenID;
    score.greedyTokenID = greedyTokenID;
    score.logSumExp = static_cast<double>(lse32.item<float>());
    const std::size_t top1 = firstMaximum(values, 0, count);
    // Starting at 1 when top1 is 0 keeps the start off the masked index. For {-1, -0.5, -0.5} top1
    // is 1 and top2 is 2.
    const std::size_t top2 = firstMaximum(values, top1 == 0 ? 1 : 0, top1);
    score.top1 = static_cast<std::int64_t>(top1);
    score.top2 = static_cast<std::int64_t>(top2);
    // The count includes top1 itself, so a unique maximum gives 1.
    std::int64_t ties = 0;
    for (const float value : values) ties += value == values[top1] ? 1 : 0;
    score.tiesAtTop = ties;
    score.top1LogProbability = values[top1];
    score.top2LogProbability = values[top2];
    score.top1Logit = logits[top1];
    score.top2Logit = logits[top2];
    // Taken from log-probabilities, not raw logits, so it carries the rounding of the subtraction.
    score.margin = score.top1LogProbability - score.top2LogProbability;
    // The larger magnitude sets the coarser step. With top logits 20 and 19.5 in bfloat16 the step
    // is 0.125, and a margin of 0.5 is 4 steps.
    score.logitStep = unitInLastPlace(dtype, std::max(std::fabs(score.top1Logit), std::fabs(score.top2Logit)));
    if (score.logitStep) score.marginSteps = score.margin / *score.logitStep;
    // The same measure at the size of the log-probabilities; it stays absent when the larger
    // magnitude is zero or not finite.
    const std::optional<double> ulp =
        unitInLastPlace(dtype, std::max(std::fabs(score.top1LogProbability), std::fabs(score.top2LogProbability)));
    if (ulp) score.marginULPs = score.margin / *ulp;
    if (forcedTokenID) {
        // A negative id becomes a huge unsigned value, so one comparison rejects both ends of the
        // range.
        const auto forced = static_cast<std::uint64_t>(*forcedTokenID);
        if (forced >= count)
            throw operatorInput("forced id " + std::to_string(*forcedTokenID) + " is outside the vocabulary");
        const float forcedValue = values[forced];
        // Equal values at lower indices count as ahead, matching the tie rule of firstMaximum. For
        // {-1, -0.5, -0.5} a forced id of 2 ranks second and a forced id of 0 ranks third.
        std::int64_t ahead = 0;
        for (std::size_t i = 0; i < count; ++i)
            ahead += (values[i] > forcedValue || (i < forced && values[i] == forcedValue)) ? 1 : 0;
        score.forcedRank = 1 + ahead;
        score.forcedLogProbability = forcedValue;
        score.top1IsForced = top1 == forced;
    }
    score.top1IsNotToken = score.top1 != token;
    return score;
}

namespace {

const auto& stepScoreKeys() {
    // Each string is a key of the stored record, so renaming one changes the format that decoding
    // accepts.
    static const RecordKeys keys{
        recordKey("index", &Qwen4StepScore::index),
        recordKey("token", &Qwen4StepScore::token),
        recordKey("forcedTokenID", &Qwen4StepScore::forcedTokenID),
        recordKey("greedyTokenID", &Qwen4StepScore::greedyTokenID),
        recordKey("top1", &Qwen4StepScore::top1),
        recordKey("top1LogProbability", &Qwen4StepScore::top1LogProbability),
        recordKey("top2", &Qwen4StepScore::top2),
        recordKey("top2LogProbability", &Qwen4StepScore::top2LogProbability),
        recordKey("top1Logit", &Qwen4StepScore::top1Logit),
        recordKey("top2Logit", &Qwen4StepScore::top2Logit),
        recordKey("logSumExp", &Qwen4StepScore::logSumExp),
        recordKey("margin", &Qwen4StepScore::margin),
        recordKey("logitStep", &Qwen4StepScore::logitStep),
        recordKey("marginSteps", &Qwen4StepScore::marginSteps),
        recordKey("marginULPs", &Qwen4StepScore::marginULPs),
        recordKey("tiesAtTop", &Qwen4StepScore::tiesAtTop),
        recordKey("forcedRank", &Qwen4StepScore::forcedRank),
        recordKey("forcedLogProbability", &Qwen4StepScore::forcedLogProbability),
        recordKey("top1IsForced", &Qwen4StepScore::top1IsForced),
        recordKey("top1IsNotToken", &Qwen4StepScore::top1IsNotToken),
    };
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const Qwen4StepScore& score) { stepScoreKeys().encode(json, score); }

Qwen4StepScore decodeQwen4StepScore(const StrictReader& r) { return stepScoreKeys().decode(r); }

void from_json(const nlohmann::json& json, Qwen4StepScore& score) { score = decodeQwen4StepScore(StrictReader(json)); }

}  // namespace corvane
