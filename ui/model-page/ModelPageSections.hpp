// The model page's sections as values: which sections show and in what order, the transfer
// section's block, notes and links, the About facts, the copy rows, the recent runs and the earlier
// transfers. The widgets draw exactly these.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/kit/StatusChip.hpp"
#include "ui/kit/ValueText.hpp"
#include "ui/model-page/ModelPageHeader.hpp"

namespace corvane {

enum class ModelPageSection {
    unknownModel,
    header,
    unsupportedNote,
    transfer,
    copies,
    about,
    memory,
    recentRuns,
    earlierTransfers,
};

struct ModelPageTransferLinks {
    std::optional<std::string> revealPath;
    std::optional<DownloadJobID> forgettableJob;
    bool operator==(const ModelPageTransferLinks&) const = default;
};

struct ModelPageTransferBlock {
    std::optional<std::string> headline;
    std::optional<std::string> headlineDetail;
    std::optional<std::string> meta;
    std::optional<double> fraction;
    std::optional<std::string> sentence;
    std::optional<std::string> path;
    std::optional<std::string> accessibilitySummary;
    bool operator==(const ModelPageTransferBlock&) const = default;
};

// An error card of the transfer section (a failed transfer, an incomplete verification).
struct ModelPageErrorCard {
    std::string headline;
    std::string message;
    std::string namedError;
    StatusChipTone tone = StatusChipTone::caution;
    std::optional<std::pair<std::string, std::string>> figure;
    bool operator==(const ModelPageErrorCard&) const = default;
};

// An inline note: optional title, message, always the attention tone unless said otherwise.
struct ModelPageNote {
    std::optional<std::string> title;
    std::string message;
    CVPageStatusTone tone = CVPageStatusTone::attention;
    bool operator==(const ModelPageNote&) const = default;
};

struct ModelPageTransferSection {
    // Shown above the block: an interruption's note or a failure's card.
    std::optional<ModelPageNote> leadingNote;
    std::optional<ModelPageErrorCard> leadingCard;
    // The block, or the card of an incomplete verification in its place.
    std::optional<ModelPageTransferBlock> block;
    std::optional<ModelPageErrorCard> incompleteCard;
    ModelPageTransferLinks links;
    // Below the block, in order: reconnect note, operation error, forget warning, start blocker.
    std::optional<ModelPageNote> reconnectNote;
    std::optional<ModelPageErrorCard> operationError;
    std::optional<ModelPageNote> forgetWarning;
    std::optional<ModelPageNote> startBlocker;
    bool operator==(const ModelPageTransferSection&) const = default;
};

struct ModelPageFact {
    enum class Kind { readiness, text, link, revision, location };
    Kind kind = Kind::text;
    std::string label;
    std::string text;
    ValueProvenance provenance = ValueProvenance::declared;
    CVPageStatusTone tone = CVPageStatusTone::idle;
    // A link's address and spoken label; a revision's moving-version warning.
    std::optional<std::string> url;
    std::optional<std::string> accessibilityLabel;
    bool movingRevision = false;
    bool operator==(const ModelPageFact&) const = default;
};

struct ModelPageAbout {
    std::vector<ModelPageFact> facts;
    std::vector<ModelPageNote> notes;
    std::string toggleTitle;
    std::string toggleAccessibilityLabel;
    bool operator==(const ModelPageAbout&) const = default;
};

struct ModelPageCopyRow {
    DiscoveredArtifact copy;
    PageStatusText status;
    std::optional<std::string> pathLine;
    std::optional<std::string> verifiedLine;
    std::string sizeText;
    bool beingVerified = false;
    std::optional<double> progressFraction;
    std::optional<std::string> progressPath;
    bool verifyEnabled = true;
    std::string verifyHelp;
    bool removing = false;
    bool removeEnabled = true;
    std::string removeHelp;
    std::optional<std::string> verificationOutcome;
    std::optional<std::string> removalNote;
    bool showsHairline = false;
    bool operator==(const ModelPageCopyRow&) const = default;
};

struct ModelPageRunRow {
    std::vector<std::string> cells;
    bool budgetRespected = false;
    std::string accessibilityLabel;
    bool operator==(const ModelPageRunRow&) const = default;
};

struct ModelPageEarlierTransferRow {
    std::optional<DownloadJobID> jobID;
    std::string headline;
    std::optional<std::string> path;
    std::string updatedText;
    bool forgettable = false;
    bool showsHairline = false;
    bool operator==(const ModelPageEarlierTransferRow&) const = default;
};

struct ModelDetailPageSections {
    static std::vector<ModelPageSection> sections(const ModelPageInputs& inputs);
    static bool showsTransferSection(const ModelPageInputs& inputs);
    static ModelPageTransferSection transferSection(const ModelPageInputs& inputs,
                                                    const std::optional<std::string>& forgetWarning);
    static ModelPageTransferBlock stoppedTransferBlock(const ModelPageInputs& inputs, std::uint64_t totalBytes,
                                                       const std::optional<ProgressSnapshot>& progress);
    static std::optional<DownloadJobID> forgettableJob(const ModelPageInputs& inputs);

    static ModelPageAbout about(const ModelPageInputs& inputs, bool sourceDetailsExpanded);
    // The hub's tree page of the repository at its revision; none unless the id is owner/name.
    static std::optional<std::string> hubTreeURL(const HuggingFaceRepoRef& repo);
    static std::string fileCountSuffix(std::int64_t count);
    // The two bounds as clock durations, " – " between, " / token" after.
    static std::string projectedTokenTimeText(double low, double high);

    static std::string copiesTitle(const ModelPageInputs& inputs);
    static ModelPageCopyRow copyRow(const ModelPageInputs& inputs, const DiscoveredArtifact& copy);

    static ModelPageRunRow runRow(const RunRecord& record);
    static std::vector<std::string> runColumnTitles();
    // A run record's seconds per token as the page writes them: one decimal, two below a second.
    static std::string perTokenSecondsText(double seconds);
    // Whole seconds toward zero, "not reported" when not finite or beyond signed 64 bits.
    static std::string spokenWholeSeconds(double seconds);

    static bool isEarlierTransfer(const ModelPageInputs& inputs, const ModelPageTransferFacts& transfer);
    static std::vector<ModelPageEarlierTransferRow> earlierTransfers(const ModelPageInputs& inputs);
    // The status line with its first character upper-cased.
    static std::string capitalisedFirst(const std::string& text);
};

}  // namespace corvane
