/*
 * Prices a V4 request by adding its memory terms with overflow checks, raising the sum to the
 * product floor and assigning the rest of the declared budget to headroom. price does all of this;
 * requiredBytes and largestFittingTokenCount call it with other budgets or reply lengths and read
 * one result from the plan. A short budget yields a plan that does not fit, while an overflowing
 * sum throws. One key table at the end serves both reading and writing of a plan as JSON.
 */
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

#include "deepseek-v4/runner/DeepSeekV4LengthTransient.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-config/deepseek/DeepSeekV4GenerationMemoryBudget.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runners/documents/NumberRecordKeys.hpp"
#include "runs/memory/LargestFittingCount.hpp"

namespace corvane {

namespace {

// No requirement can exceed this budget, so a plan priced under it fits and also passes through
// the accounting check in price.
constexpr std::uint64_t largestBudget = std::numeric_limits<std::uint64_t>::max();

// Being noreturn, it lets addTerm dereference its optional right after the call: control gets
// there only with a value.
[[noreturn, gnu::noinline]] void refuseTerm(const char* label) {
    throw DeepSeekV4Error::configuration(std::string("V4 ") + label +
                                         " makes the product memory requirement exceed UInt64.max");
}

std::uint64_t addTerm(std::uint64_t sum, std::uint64_t term, const char* label) {
    const auto total = checkedAdd(sum, term);
    if (!total) refuseTerm(label);
    return *total;
}

}  // namespace

std::uint64_t DeepSeekV4ProductMemoryPlan::shortfallBytes() const {
    // The test comes first because the subtraction is unsigned: 5 required and 3 declared give 2,
    // but the reverse would wrap.
    return fitsDeclaredBudget() ? 0 : requiredBudgetBytes - declaredBudgetBytes;
}

bool DeepSeekV4ProductMemoryPlan::accountsForDeclaredBudget() const {
    if (!fitsDeclaredBudget()) return false;
    // Must list the same terms that price adds, plus padding and headroom. A term put into only
    // one of the two places makes price throw for a fitting plan as soon as that term is not zero.
    // The prefill attention bound is in neither.
    const auto total = checkedSum(std::initializer_list<std::uint64_t>{
        transientExecutionBytes, lengthTransientBytes, retainedStateBytes, replacementLayerStateBytes, expertPoolBytes,
        mlxCacheBytes, pinnedDeterministicBytes, productFloorPaddingBytes, headroomBytes});
    return total && *total == declaredBudgetBytes;
}

DeepSeekV4ProductMemoryPlan DeepSeekV4ProductMemoryPlan::price(std::uint64_t declaredBudgetBytes,
                                                               const DeepSeekV4Config& config,
                                                               std::int64_t promptTokens, std::int64_t newTokens,
                                                               std::uint64_t expertPoolBytes,
                                                               std::uint64_t mlxCacheBytes,
                                                               std::uint64_t pinnedDeterministicBytes) {
    DeepSeekV4ProductMemoryPlan plan;
    plan.declaredBudgetBytes = declaredBudgetBytes;
    plan.transientExecutionBytes = DeepSeekV4ProductMemoryBudget::transientExecutionBytes;
    plan.retainedStateBytes = DeepSeekV4GenerationMemoryBudget::totalBytes(config, promptTokens, newTokens);
    plan.replacementLayerStateBytes =
        DeepSeekV4GenerationMemoryBudget::largestLayerBytes(config, promptTokens, newTokens);
    plan.lengthTransientBytes = DeepSeekV4LengthTransient::bytes(config, promptTokens, newTokens);
    plan.unmeasuredPrefillAttentionBoundBytes = DeepSeekV4LengthTransient::prefillAttentionBound(config, promptTokens);
    plan.expertPoolBytes = expertPoolBytes;
    plan.mlxCacheBytes = mlxCacheBytes;
    plan.pinnedDeterministicBytes = pinnedDeterministicBytes;

    // The fixed execution memory opens the sum, so the first label names the length transient, the
    // part of this addition that varies with the request.
    std::uint64_t sum = addTerm(plan.lengthTransientBytes, plan.transientExecutionBytes, "length transient");
    sum = addTerm(sum, plan.retainedStateBytes, "generation state");
    sum = addTerm(sum, plan.replacementLayerStateBytes, "one-layer state replacement");
    sum = addTerm(sum, expertPoolBytes, "routed-expert pool");
    sum = addTerm(sum, mlxCacheBytes, "MLX cache");
    sum = addTerm(sum, pinnedDeterministicBytes, "pinned deterministic weights");

    // Terms of 1,900,000,000 are raised to 2,000,000,000 with 100,000,000 of padding, and a
    // declared 3,000,000,000 then leaves 1,000,000,000 of headroom. Terms of 2,500,000,000 need no
    // padding. The maximum is never below the sum, so the padding cannot wrap.
    plan.requiredBudgetBytes = std::max(sum, DeepSeekV4ProductMemoryBudget::productFloorBytes);
    plan.productFloorPaddingBytes = plan.requiredBudgetBytes - sum;
    plan.headroomBytes =
        declaredBudgetBytes >= plan.requiredBudgetBytes ? declaredBudgetBytes - plan.requiredBudgetBytes : 0;
    // Only a fitting plan is held to the identity: a short one has headroom 0, and its terms and
    // padding add up to more than was declared.
    if (plan.fitsDeclaredBudget() && !plan.accountsForDeclaredBudget()) {
        throw DeepSeekV4Error::configuration("V4 product memory plan does not account for the declared budget");
    }
    return plan;
}

std::uint64_t DeepSeekV4ProductMemoryPlan::requiredBytes(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                                         std::int64_t newTokens, std::uint64_t expertPoolBytes,
                                                         std::uint64_t mlxCacheBytes,
                                                         std::uint64_t pinnedDeterministicBytes) {
    // The declared budget affects only fit and headroom, not the requirement, so the figure
    // returned holds for any budget.
    return price(largestBudget, config, promptTokens, newTokens, expertPoolBytes, mlxCacheBytes,
                 pinnedDeterministicBytes)
        .requiredBudgetBytes;
}

std::int64_t DeepSeekV4ProductMemoryPlan::largestFittingTokenCount(
    std::uint64_t declaredBudgetBytes, const DeepSeekV4Config& config, std::int64_t promptTokens,
    std::uint64_t expertPoolBytes, std::uint64_t mlxCacheBytes, std::uint64_t pinnedDeterministicBytes) {
    // The reply's positions follow the prompt's: prompt + reply - 1 stays within the limit.
    const std::int64_t limit = config.maximumPositionCount;
    // Past this test the prompt lies between 1 and the limit, so the range searched below has at
    // least one count in it.
    if (promptTokens <= 0 || limit < promptTokens) return 0;
    // Each candidate is priced in full, since the state and the length transient depend on the
    // reply length. False means only that the budget is too short; a sum that overflows throws.
    const auto fits = [&](std::int64_t newTokens) {
        return price(declaredBudgetBytes, config, promptTokens, newTokens, expertPoolBytes, mlxCacheBytes,
                     pinnedDeterministicBytes)
            .fitsDeclaredBudget();
    };
    // The + 1 is there because the reply's last token takes no further position: with a limit of
    // 4096 and a prompt of 4000, up to 97 tokens are tried, as 4000 + 97 - 1 = 4096.
    return largestFittingCount(1, limit - promptTokens + 1, fits).value_or(0);
}

namespace {

using V4ProductPlan = DeepSeekV4ProductMemoryPlan;

const NumberRecordKeys<V4ProductPlan>& v4ProductPlanKeys() {
    // Built once, on first use, and shared by decode and both encoders, so that names cannot drift
    // apart between reading and writing. A new plan field needs its row here to be stored. The
    // trailing true marks a key that may be missing, so a record without it still decodes.
    static const NumberRecordKeys<V4ProductPlan> keys({
        {"declaredBudgetBytes", &V4ProductPlan::declaredBudgetBytes},
        {"transientExecutionBytes", &V4ProductPlan::transientExecutionBytes},
        {"lengthTransientBytes", &V4ProductPlan::lengthTransientBytes, true},
        {"unmeasuredPrefillAttentionBoundBytes", &V4ProductPlan::unmeasuredPrefillAttentionBoundBytes, true},
        {"retainedStateBytes", &V4ProductPlan::retainedStateBytes},
        {"replacementLayerStateBytes", &V4ProductPlan::replacementLayerStateBytes},
        {"expertPoolBytes", &V4ProductPlan::expertPoolBytes},
        {"mlxCacheBytes", &V4ProductPlan::mlxCacheBytes},
        {"pinnedDeterministicBytes", &V4ProductPlan::pinnedDeterministicBytes},
        {"productFloorPaddingBytes", &V4ProductPlan::productFloorPaddingBytes},
        {"requiredBudgetBytes", &V4ProductPlan::requiredBudgetBytes},
        {"headroomBytes", &V4ProductPlan::headroomBytes},
    });
    return keys;
}

}  // namespace

DeepSeekV4ProductMemoryPlan DeepSeekV4ProductMemoryPlan::decode(const StrictReader& reader) {
    // Padding, requirement and headroom are read from the record like the other fields, not
    // computed again from the terms.
    return v4ProductPlanKeys().decode(reader);
}

void to_json(nlohmann::ordered_json& json, const DeepSeekV4ProductMemoryPlan& plan) {
    v4ProductPlanKeys().encode(json, plan);
}
// The same table feeds both kinds of JSON object, but this one sorts its keys by name; only the
// ordered overload keeps the order of the fields.
void to_json(nlohmann::json& json, const DeepSeekV4ProductMemoryPlan& plan) { v4ProductPlanKeys().encode(json, plan); }

void from_json(const nlohmann::json& json, DeepSeekV4ProductMemoryPlan& plan) {
    // The plan is assigned only once decoding has succeeded, so an error leaves the caller's plan
    // as it was.
    plan = DeepSeekV4ProductMemoryPlan::decode(StrictReader(json));
}

}  // namespace corvane
