// The model page's header and confirmations as values: the copy it speaks of, its status sentence,
// the action row, the reconciliation key and the messages of the four confirmations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/model-page/KeptFilesSummary.hpp"
#include "ui/model-page/ModelPageInputs.hpp"

namespace corvane {

enum class ModelPageAction {
    pause,
    resume,
    cancelTransfer,
    cancelDownloadVerification,
    verifyDownloadAgain,
    verifyCopyAgain,
    download,
    newChat,
};

enum class ModelPageButtonStyle { filled, outline };

struct ModelPageButton {
    ModelPageAction action;
    std::string title;
    ModelPageButtonStyle style = ModelPageButtonStyle::outline;
    bool enabled = true;
    std::string identifier;
    bool operator==(const ModelPageButton&) const = default;
};

// Reruns the kept-files reconciliation when it changes: progress within one state does not.
struct KeptFilesReconciliationKey {
    std::string state;
    std::optional<std::string> destinationPath;
    SystemTime scannedAt{};
    bool operator==(const KeptFilesReconciliationKey&) const = default;
};

struct ModelDetailPageHeader {
    static DownloadState currentState(const ModelPageInputs& inputs);
    // The preferred copy, else the first of the largest copies; none without copies.
    static std::optional<DiscoveredArtifact> primaryCopy(const ModelPageInputs& inputs);
    static KeptFilesSummary keptFilesSummary(const ModelPageInputs& inputs);
    // The controller's volume name when not empty, else the destination's parent folder name.
    static std::optional<std::string> destinationVolumeName(const ModelPageInputs& inputs);
    // The location scan's name for the copy's location path, else its last path component.
    static std::string locationName(const ModelPageInputs& inputs, const DiscoveredArtifact& copy);
    static bool isLocationMounted(const ModelPageInputs& inputs, const DiscoveredArtifact& copy);
    static PageStatusText headerStatus(const ModelPageInputs& inputs);
    static std::vector<ModelPageButton> headerActions(const ModelPageInputs& inputs);
    static ModelPageButton downloadButton(const ModelPageInputs& inputs);
    static std::optional<ModelPageButton> newChatButton(const ModelPageInputs& inputs);
    static KeptFilesReconciliationKey keptFilesReconciliationKey(const ModelPageInputs& inputs);
    // The column header's title: the entry's name, else the identity's text.
    static std::string title(const ModelPageInputs& inputs);
};

struct ModelPageConfirmations {
    static constexpr std::string_view verifyTitle = "Verify every file?";
    static constexpr std::string_view reverifyTitle = "Re-verify downloaded files?";
    static constexpr std::string_view removalTitle = "Permanently remove this copy?";
    static constexpr std::string_view forgetTitle = "Forget this transfer?";

    static std::string verifyConfirmationText(const DiscoveredArtifact& copy);
    static std::string reverifyConfirmationText(std::uint64_t bytes);
    static std::string removalConfirmationText(const std::string& modelName, const DiscoveredArtifact& copy);
    // The forget message as the downloads views word it (a stand-in until they land).
    static std::string forgetMessage(const std::optional<std::string>& destinationPath);
    // The plan's total, else the entry's declared sum (saturating), else 0.
    static std::uint64_t reverifyBytes(const ModelPageInputs& inputs);
    // The entry's name, else the copy's own.
    static std::string removalModelName(const ModelPageInputs& inputs, const DiscoveredArtifact& copy);
    // The destination of the job's controller among the model's transfers.
    static std::optional<std::string> destinationOfJob(const ModelPageInputs& inputs, const DownloadJobID& job);
};

}  // namespace corvane
