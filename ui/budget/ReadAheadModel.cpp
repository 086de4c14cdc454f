/*
 * Maps a stored depth and a plan to the state the read-ahead section displays, and a picker choice
 * back to a depth to store, without keeping any state.
 */
#include "ui/budget/ReadAheadModel.hpp"

namespace corvane {

namespace {

QString readAheadRefusalText(std::int64_t depth) {
    return QString::fromStdString(ReadAheadRefusal{depth}.message());
}

}  // namespace

ReadAheadState readAheadState(std::optional<std::int64_t> stored, const BudgetPlan& plan) {
    ReadAheadState state;
    if (!stored) {
        state.helpText = QStringLiteral(
            "Prepares the next layer while the current layer is processed. Recommended for most storage.");
    } else if (*stored == 0) {
        state.selection = ReadAheadMode::off;
        state.helpText =
            QStringLiteral("Reads one layer at a time. This can help troubleshoot storage, but is usually slower.");
    } else if (*stored == 1) {
        state.helpText = QStringLiteral("Prepares exactly one layer while the current layer is processed.");
    } else {
        state.pickerPresent = false;
        state.helpText = readAheadRefusalText(*stored);
        state.cardMessage = readAheadRefusalText(*stored);
    }
    // A refusal in the plan replaces any card text set above, and can raise the card beside the
    // picker when the stored depth is absent, 0 or 1.
    if (plan.readAheadRefusal) state.cardMessage = readAheadRefusalText(plan.readAheadRefusal->requestedDepth);
    return state;
}

// Depth 1 displays as Auto, yet choosing Auto yields an absent depth, never 1.
std::optional<std::int64_t> readAheadDepth(ReadAheadMode mode) {
    if (mode == ReadAheadMode::off) return 0;
    return std::nullopt;
}

}  // namespace corvane
