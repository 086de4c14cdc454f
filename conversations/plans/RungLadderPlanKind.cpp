// The rung ladder plan of a Qwen4 model: the budget picks the highest rung of the model's ladder
// that fits the conversation length it is planned for.
#include <algorithm>

#include "conversations/plans/PlanKind.hpp"
#include "conversations/plans/Qwen4DialQuestions.hpp"
#include "display-text/CVFormat.hpp"
#include "runs/memory/ByteArithmetic.hpp"

namespace corvane {

namespace {

// Adds up everything the plan holds resident, saturating at each step. The execution floor
// subtracts this sum from the plan's required budget.
std::uint64_t rungLadderPinnedBytes(const Qwen4MemoryPlan& plan) {
    std::uint64_t pinned = bytes::saturatingAdd(plan.pinnedLayerDenseBytes, plan.pinnedFinalMixerBytes);
    pinned = bytes::saturatingAdd(pinned, plan.pinnedHeadBytes);
    pinned = bytes::saturatingAdd(pinned, plan.pinnedMTPDenseBytes);
    return bytes::saturatingAdd(pinned, plan.pinnedExpertBytes);
}

// What reaching the rung pins beyond the rung below it; none for a rung that pins nothing the dial names.
std::optional<std::string> rungLadderRungUnit(Qwen4MemoryRung rung) {
    switch (rung) {
        case Qwen4MemoryRung::layerDense:
            return "every layer's dense weights";
        case Qwen4MemoryRung::layerDenseAndHead:
            return "the output head";
        case Qwen4MemoryRung::everything:
            return "every routed expert";
        case Qwen4MemoryRung::floor:
        case Qwen4MemoryRung::mtpDense:
            return std::nullopt;
    }
    return std::nullopt;
}

// The rung at or below the balanced share, raised towards the share by the envelope its rung needs
// for a conversation of at least 32,768 positions.
std::uint64_t balancedRungLadderBudget(const BudgetPlan& plan) {
    const std::uint64_t share = plan.balancedShareBytes();
    const std::uint64_t rung = plan.rungAtOrBelow(share, plan.rungBudgets(), 1);
    // A rung already above the share is not raised any further, and without a ladder there is no
    // envelope to raise it by.
    if (share < rung || !plan.profile.qwen4) return rung;
    const auto& points = plan.profile.qwen4->snapPoints;
    // The lookup returned only a byte figure, so the snap point with exactly those bytes tells
    // which rung it was. Without a match the figure is used as it is.
    const auto point = std::find_if(points.begin(), points.end(), [&](const auto& p) { return p.bytes == rung; });
    if (point == points.end()) return rung;
    // A profile planned for a shorter conversation is priced at 32,768 positions here; a longer
    // one keeps its own length.
    const std::int64_t positions = std::max<std::int64_t>(plan.profile.qwen4->positions, 32'768);
    const std::uint64_t envelope = qwen4RungEnvelopeBytes(*plan.profile.qwen4, point->rung, positions);
    // The envelope can raise the budget up to the share and can never lower it below the rung.
    // With a rung of 40 and a share of 50, an envelope of 46 gives 46, one of 60 gives 50 and one
    // of 38 gives 40.
    return std::max(rung, std::min(share, envelope));
}

class RungLadderPlanKind final : public PlanKind {
public:
    std::string_view name() const noexcept override { return "rung ladder"; }
    BudgetPlan::Strategy strategy() const noexcept override { return BudgetPlan::Strategy::rungLadder; }
    // Any model whose profile carries a rung ladder is planned on it.
    bool plans(const ModelID&, const MemoryProfile& profile) const override { return profile.qwen4.has_value(); }
    bool refusesReadAhead(std::int64_t) const override { return false; }

    void makePlan(BudgetPlan& plan) const override {
        // The conversation length is fixed by the profile, so the budget alone decides the rung.
        if (plan.profile.qwen4)
            plan.qwen4Plan = plan.profile.qwen4->ladder.plan(plan.budgetBytes, plan.profile.qwen4->positions);
    }

    std::uint64_t presetBudgetBytes(const BudgetPlan& plan, BudgetPlan::Preset preset) const override {
        const std::uint64_t minimum = plan.profile.planMinimumBytes();
        switch (preset) {
            case BudgetPlan::Preset::floor:
                if (!plan.profile.qwen4) return minimum;
                // The ladder's minimum leaves out the read-ahead allowance, so the larger of the
                // two figures is taken. rungDescription compares against the same sum to choose
                // its wording.
                return std::max(minimum, qwen4FloorBudgetWithReadAheadBytes(*plan.profile.qwen4));
            case BudgetPlan::Preset::balanced:
                return balancedRungLadderBudget(plan);
            case BudgetPlan::Preset::generous:
                // The whole device ceiling, but not less than the minimum. On a device too small
                // for the model this lies above the ceiling.
                return std::max(minimum, plan.deviceCeilingBytes);
        }
        return minimum;
    }

    std::uint64_t executionFloorBytes(const BudgetPlan& plan) const override {
        if (!plan.qwen4Plan) return 0;
        // What is left of the required budget once the pinned bytes are taken off: 20 required
        // with 12 pinned gives 8.
        return planDifferenceBytes(plan.qwen4Plan->requiredBudgetBytes(), rungLadderPinnedBytes(*plan.qwen4Plan));
    }

    std::uint64_t spareBudgetBytes(const BudgetPlan& plan) const override {
        if (!plan.qwen4Plan) return 0;
        return planDifferenceBytes(plan.budgetBytes, plan.qwen4Plan->requiredBudgetBytes());
    }

    std::optional<std::int64_t> longestConversationTokens(const BudgetPlan& plan) const override {
        if (!plan.qwen4Plan || !plan.profile.qwen4) return std::nullopt;
        // The rung is the one the plan already chose at the profile's length. It is held fixed
        // while the length grows, so the answer spends the budget on conversation and not on a
        // higher rung.
        return qwen4LongestConversation(*plan.profile.qwen4, plan.qwen4Plan->rung, plan.budgetBytes);
    }

    // The next rung above the budget, when the device reaches it.
    std::optional<std::string> nextPinText(const BudgetPlan& plan) const override {
        if (!plan.profile.qwen4 || !plan.isRunnable()) return std::nullopt;
        for (const auto& point : plan.profile.qwen4->snapPoints) {
            // The first snap point above the budget decides, in ladder order. Later points are not
            // tried, even when this one is out of the device's reach or has no named unit. With a
            // budget of 20, points at 18 and 26 and a ceiling of 30, the text offers 6 more bytes.
            if (point.bytes <= plan.budgetBytes) continue;
            if (point.bytes > plan.deviceCeilingBytes) return std::nullopt;
            const auto unit = rungLadderRungUnit(point.rung);
            if (!unit) return std::nullopt;
            return "+" + CVFormat::bytes(point.bytes - plan.budgetBytes) + " pins " + *unit + ".";
        }
        return std::nullopt;
    }

    std::string rungDescription(const BudgetPlan& plan, BudgetPlan::Preset preset) const override {
        const std::uint64_t presetBudget = plan.budgetBytesFor(preset);
        const BudgetPlan planned = plan.withBudget(presetBudget);
        // A preset's budget may lie above what the device has, so this is asked before any figure
        // is put into words.
        if (!planned.isRunnable()) return "More than this device offers.";
        const auto& profile = plan.profile;
        std::string conversation;
        // Asked of the plan at the preset's budget, so the length belongs to the preset being
        // described. The sentence is left out when no length fits.
        if (const auto longest = longestConversationTokens(planned)) {
            conversation = " Conversations up to " + CVFormat::integer(*longest) + " tokens.";
        }
        if (planned.pinnedLayerCount() >= 1) {
            return planned.projectionSummary() + " resident, about " + CVFormat::bytes(planned.bytesSavedPerToken()) +
                   " fewer bytes per token." + conversation;
        }
        // The floor preset's own read-ahead figure is the dividing line: a budget exactly on it is
        // described as reading ahead, one byte less as plain streaming.
        if (!profile.qwen4 || presetBudget < qwen4FloorBudgetWithReadAheadBytes(*profile.qwen4)) {
            return "Nothing held resident: every layer streams, every token." + conversation;
        }
        return "Nothing held resident: every layer streams, read ahead of the one computing." + conversation;
    }
};

}  // namespace

// Built once on first use; planKinds keeps a pointer to it.
const PlanKind& rungLadderPlanKind() {
    static const RungLadderPlanKind kind;
    return kind;
}

}  // namespace corvane
