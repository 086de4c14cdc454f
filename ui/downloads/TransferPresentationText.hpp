// What one transfer's section on the downloads page says and offers, without Qt: the status content
// by state (a transfer block, an interruption note, an error card), the action row by state and
// kept files, and the section's status sentence.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/orchestration/TransferPresentation.hpp"
#include "ui/model-page/KeptFilesSummary.hpp"
#include "ui/model-page/ModelReadiness.hpp"

namespace corvane {

struct TransferBlockValue {
    std::optional<std::string> headline;
    std::optional<std::string> headlineDetail;
    std::optional<std::string> meta;
    std::optional<double> fraction;
    std::optional<std::string> sentence;
    std::string path;
    std::optional<std::string> accessibilitySummary;
    // "Transfer details" and "Open model": only for a model with a catalog entry.
    bool hasLinks = false;
    bool operator==(const TransferBlockValue&) const = default;
};

struct TransferNoteValue {
    std::string title;
    std::string message;
    bool operator==(const TransferNoteValue&) const = default;
};

struct TransferCardValue {
    std::string headline;
    std::string message;
    std::string namedError;
    bool refuses = false;  // refuse tone; caution otherwise
    std::vector<std::pair<std::string, std::string>> numbers;
    bool operator==(const TransferCardValue&) const = default;
};

// Shown in this order: card, note, block.
struct TransferStatusValue {
    std::optional<TransferCardValue> card;
    std::optional<TransferNoteValue> note;
    std::optional<TransferBlockValue> block;
};

enum class TransferActionKind { pause, resume, cancel, cancelVerification, continueTransfer, forget };
enum class TransferActionStyle { filled, outline, quietLink };

struct TransferActionValue {
    TransferActionKind kind;
    std::string title;
    TransferActionStyle style;
    bool enabled = true;
    bool operator==(const TransferActionValue&) const = default;
};

struct TransferPresentationText {
    static constexpr std::string_view nothingTransferred = "Nothing has been transferred yet.";

    // `controllerDestination` is the controller's recorded path (none without a controller or path).
    static TransferStatusValue status(const TransferPresentation& presentation,
                                      const std::optional<std::string>& controllerDestination,
                                      const KeptFilesSummary& summary);
    static std::vector<TransferActionValue> actions(const TransferPresentation& presentation, bool hasController,
                                                    const KeptFilesSummary& summary, bool canForget);
    // The header's sentence: the transfer's state text, else "Nothing has been transferred yet." (idle).
    static PageStatusText headerStatus(const TransferPresentation& presentation, const KeptFilesSummary& summary,
                                       const std::optional<std::string>& volumeName);
};

}  // namespace corvane
