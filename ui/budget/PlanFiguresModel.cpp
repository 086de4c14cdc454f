/*
 * Describes a plan as an ordered list of figure and sentence rows. planFigureRows works out the
 * read figure and its label first, since they share the opening row with the strategy's main
 * figure, then adds the rows particular to the strategy, and finally places the sentences that can
 * accompany any strategy. Nothing is kept between calls.
 */
#include "ui/budget/PlanFiguresModel.hpp"

#include "conversations/plans/PlanKind.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {

namespace {

// True when anything at all is pinned. A qwen4Plan decides alone when present, even if it pins
// nothing, and pinPlan is then not consulted.
bool planPinnedAhead(const BudgetPlan& plan) {
    if (const auto& qwen4 = plan.qwen4Plan) {
        return qwen4->pinnedLayerDenseBytes != 0 || qwen4->pinnedFinalMixerBytes != 0 || qwen4->pinnedHeadBytes != 0 ||
               qwen4->pinnedMTPDenseBytes != 0;
    }
    return plan.pinPlan && plan.pinPlan->pinnedBytes != 0;
}

// Narrower than planPinnedAhead: whole layers must be pinned. A qwen4Plan with
// pinnedLayerDenseBytes 0 and pinnedHeadBytes 512 is pinned ahead but has no layers pinned. The
// layer count check keeps such a plan from showing a count "of 0".
bool planLayersPinned(const BudgetPlan& plan) {
    if (const auto& qwen4 = plan.qwen4Plan) return qwen4->pinnedLayerDenseBytes != 0 && plan.layerCount() != 0;
    return plan.pinPlan && !plan.pinPlan->pinnedLayers.empty();
}

QString planFiguresText(const std::string& text) { return QString::fromStdString(text); }

PlanFigureRow planSentenceRow(const QString& sentence) { return {PlanFigureRow::Kind::sentence, {}, sentence}; }

// The read per token the panel shows, and the words that say what it is when no plan made it: a
// budget that plans nothing shows what a token reads with everything streamed, or no figure.
struct PlanReadFigure {
    QString value;
    // Empty when the plan itself gives the read; planFigureRows adds a row only when this is set.
    std::optional<QString> sentence;
};

// Tries the sources in order: the planned read, then the read with everything streamed, then a
// dash. The last two carry a sentence, so a figure that no run stands behind is not shown without
// explanation.
PlanReadFigure planReadFigure(const BudgetPlan& plan) {
    if (plan.plansBytesRead()) return {planFiguresText(CVFormat::bytes(plan.bytesReadPerToken())), std::nullopt};
    if (const auto streamed = plan.streamedBytesPerToken()) {
        return {planFiguresText(CVFormat::bytes(*streamed)),
                QStringLiteral("No run is planned at this budget; the read shown is what a token reads with every "
                               "layer streamed.")};
    }
    return {QStringLiteral("\u2014"),
            QStringLiteral(
                "No run is planned at this budget, and this model's figures do not say what a token would read.")};
}

}  // namespace

QString planReadLabel(const BudgetPlan& plan) {
    // The rung ladder takes the same test as bounded streaming, so a pinned output head alone is
    // enough for the later-token label there, but not under residency.
    const bool flag = plan.strategy == BudgetPlan::Strategy::residency ? planLayersPinned(plan) : planPinnedAhead(plan);
    return flag ? QStringLiteral("Later-token read") : QStringLiteral("Read per token");
}

// The plan kind of the strategy decides whether there is a limit; a limit of 32768 reads "32,768
// tokens".
std::optional<QString> longestChatText(const BudgetPlan& plan) {
    const auto longest = planKindOf(plan.strategy).longestConversationTokens(plan);
    if (!longest) return std::nullopt;
    return planFiguresText(CVFormat::integerFormatter(*longest)) + QStringLiteral(" tokens");
}

std::vector<PlanFigureRow> planFigureRows(const BudgetPlan& plan) {
    std::vector<PlanFigureRow> rows;
    const PlanReadFigure readFigure = planReadFigure(plan);
    const PlanFigureCell read{planReadLabel(plan), readFigure.value};
    const auto pinUnit = plan.pinUnitText();
    switch (plan.strategy) {
        case BudgetPlan::Strategy::boundedLayerStreaming:
        case BudgetPlan::Strategy::rungLadder: {
            rows.push_back({PlanFigureRow::Kind::figures,
                            {{QStringLiteral("Held resident"), planFiguresText(plan.projectionSummary())}, read},
                            {}});
            if (plan.strategy == BudgetPlan::Strategy::boundedLayerStreaming) {
                rows.push_back(planSentenceRow(
                    planFiguresText(plan.modelName) +
                    QStringLiteral(" holds the deterministic layers this budget can pay for \u2014 then the output "
                                   "head, then whole projections of routed experts \u2014 and streams the rest, "
                                   "replacing each layer's old causal cache before advancing. The runner stops "
                                   "rather than crossing this budget.")));
            } else if (const auto longest = longestChatText(plan)) {
                // A ladder plan without a longest chat simply has no such row.
                rows.push_back({PlanFigureRow::Kind::figures, {{QStringLiteral("Longest chat"), *longest}}, {}});
            }
            break;
        }
        case BudgetPlan::Strategy::residency: {
            // Pinning 12 layers out of 48 reads "12 of 48"; no pinned layers reads "None" instead
            // of a zero count.
            const QString pinned = planLayersPinned(plan)
                                       ? QString::number(plan.pinnedLayerCount()) + QStringLiteral(" of ") +
                                             QString::number(plan.layerCount())
                                       : QStringLiteral("None");
            rows.push_back({PlanFigureRow::Kind::figures, {{QStringLiteral("Pinned layers"), pinned}, read}, {}});
            if (const auto fill = plan.firstTokenFillText()) rows.push_back(planSentenceRow(planFiguresText(*fill)));
            break;
        }
    }
    // Goes directly under the figure it explains, ahead of rows already added: a residency plan
    // can end up as figures, read sentence, first-token fill, pin unit. The insertion needs a
    // first row, so each strategy's case must push its figures row before this point.
    if (readFigure.sentence) rows.insert(rows.begin() + 1, planSentenceRow(*readFigure.sentence));
    if (pinUnit) rows.push_back(planSentenceRow(planFiguresText(*pinUnit)));
    return rows;
}

}  // namespace corvane
