// The destination picker's state on the main executor, without Qt: the highlighted volume, the
// authorised folder, the transfer options, the start in progress and the last refusal, with the
// picker's facts worked out away from the window on every change (Start waits for them).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/concurrency/Executor.hpp"
#include "platform/concurrency/MainExecutor.hpp"
#include "ui/downloads/DestinationPickerFacts.hpp"
#include "ui/downloads/DestinationPickerServices.hpp"
#include "ui/downloads/DownloadDestinationSelection.hpp"

namespace corvane {

class DestinationPickerModel : public std::enable_shared_from_this<DestinationPickerModel> {
public:
    static constexpr std::string_view noCatalogEntryText = "The selected model is no longer in the current catalog.";
    static constexpr std::string_view startFailedText = "The download could not be started with this destination.";

    struct Setup {
        ModelID model;
        std::optional<std::string> preferredStartingDirectory;
        // Runs after a successful start in place of `dismiss`.
        std::function<void()> onStarted;
        std::shared_ptr<DestinationPickerServices> services;
        // Where the facts are worked out; none works them out at once on the caller's thread.
        std::shared_ptr<Executor> workers;
        MainExecutor* main = nullptr;
        // How long a volume may take to answer on the workers before it counts as silent.
        std::chrono::milliseconds volumeDeadline = VolumeQuestions::standardDeadline;
    };

    static std::shared_ptr<DestinationPickerModel> make(Setup setup);
    DestinationPickerModel(const DestinationPickerModel&) = delete;
    DestinationPickerModel& operator=(const DestinationPickerModel&) = delete;

    // The sheet's own close; set by the view that shows the model.
    void setDismiss(std::function<void()> dismiss) { dismiss_ = std::move(dismiss); }
    // Runs after every change of what the picker shows.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    const ModelID& model() const noexcept { return setup_.model; }
    const std::optional<VolumeDescriptor>& selected() const noexcept { return selected_; }
    const DownloadDestinationSelection& selection() const noexcept { return selection_; }
    bool isStarting() const noexcept { return isStarting_; }
    const std::optional<std::string>& pickError() const noexcept { return pickError_; }
    const DownloadOptions& options() const noexcept { return options_; }
    bool advancedOptionsExpanded() const noexcept { return advancedOptionsExpanded_; }
    const std::vector<VolumeDescriptor>& volumes() const noexcept { return volumes_; }
    const std::optional<std::string>& volumeError() const noexcept { return volumeError_; }
    const std::optional<CatalogEntry>& entry() const noexcept { return entry_; }
    // The facts of the latest inputs whose computation has ended.
    const DestinationPickerFacts& facts() const noexcept { return facts_; }
    // True while facts for the current inputs are being worked out.
    bool factsPending() const noexcept { return factsPending_; }

    // The sheet appeared: volumes listed again, the preferred folder's volume highlighted.
    void shown();
    // The sheet went away, for whatever reason: a folder still held has its access ended.
    void closed();
    // Works the facts out again for the current inputs (volumes, plan, folder contents).
    void refreshFacts();

    // "Choose destination folder…" or "Choose a different folder…".
    std::string chooseFolderLabel() const;
    std::string folderExplanation() const { return DestinationPickerText::folderExplanation(entry_); }
    // Where the folder dialog starts: the first existing of the chosen folder, the preferred
    // folder and the highlighted volume's mount point.
    std::optional<std::string> chooseFolderStart() const;
    // A folder the user chose in the dialog.
    void authorize(const std::string& folder);
    // The mounted volume holding `folder` (links resolved first); the longest mount point wins.
    std::optional<VolumeDescriptor> volumeContaining(const std::string& folder) const;
    // A volume row pressed: highlighted unless it refuses writes.
    void pressVolume(const VolumeDescriptor& volume);

    void setAdvancedOptionsExpanded(bool expanded);
    void doubleChunkSize();
    void halveChunkSize();
    void setMaximumConcurrentFiles(std::int64_t files);
    void setVerifyAfterEachFile(bool verify);
    // Replaces every option (options reaching the sheet from elsewhere).
    void setOptions(DownloadOptions options);
    std::optional<std::string> optionsProblem() const;

    bool canStart() const;
    bool startEnabled() const { return canStart() && !isStarting_; }
    bool cancelEnabled() const { return !isStarting_; }
    void startPressed();

private:
    explicit DestinationPickerModel(Setup setup);
    DestinationPickerInputs inputs() const;
    void readApplication();
    void startTask(std::shared_ptr<DownloadStarting> controller, AuthorizedDownloadDestination destination);
    void changed() const;

    Setup setup_;
    std::function<void()> dismiss_;
    std::function<void()> onChange_;
    std::optional<VolumeDescriptor> selected_;
    DownloadDestinationSelection selection_;
    bool isStarting_ = false;
    std::optional<std::string> pickError_;
    DownloadOptions options_;
    bool advancedOptionsExpanded_ = false;
    std::vector<VolumeDescriptor> volumes_;
    std::optional<std::string> volumeError_;
    std::optional<CatalogEntry> entry_;
    std::optional<DownloadPlan> plan_;
    bool hasRuntime_ = false;
    std::shared_ptr<VolumeQuestions> questions_;
    DestinationPickerFacts facts_;
    bool factsPending_ = false;
    std::uint64_t factsGeneration_ = 0;
};

}  // namespace corvane
