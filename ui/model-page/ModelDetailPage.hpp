// The scrolling content of the model page: header, transfer section or notice, copies, About,
// memory, recent runs and earlier transfers, rebuilt section by section only when a section's
// value changes (the transfer block and the header's status update in place).
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ui/model-page/ModelPageModel.hpp"
#include "ui/model-page/ModelPageSections.hpp"

class QVBoxLayout;

namespace corvane {

class CVText;
class ModelTransferBlockView;
class CVStatusDot;

// The container's view state as the content sees it: it only sets pending values.
struct ModelPageBindings {
    std::function<void()> showDestination;
    std::function<void(const DiscoveredArtifact&)> requestFullVerification;
    std::function<void()> requestDownloadVerification;
    std::function<void(const DiscoveredArtifact&)> requestRemoval;
    std::function<void(const DownloadJobID&)> requestForget;
    std::function<std::optional<std::string>()> forgetWarning;
    // Pushes the download detail page of the model.
    std::function<void()> showTransferDetails;
};

class ModelDetailPage : public QWidget {
public:
    // Builds the memory section's content (the memory dial) for the page's inputs.
    using MemorySectionFactory = std::function<QWidget*(const ModelPageInputs&, QWidget* parent)>;

    ModelDetailPage(ModelPageModel* model, ModelPageBindings bindings, MemorySectionFactory memory,
                    QWidget* parent = nullptr);

    // Re-reads the model's inputs into the sections (the model's `changed` calls this).
    void update();
    bool sourceDetailsExpanded() const { return sourceDetailsExpanded_; }
    void setSourceDetailsExpanded(bool expanded);

    const std::vector<ModelPageSection>& shownSections() const { return sections_; }
    QWidget* sectionWidget(ModelPageSection section) const;

    // Runs `work` on the source in a later turn of the event loop; it holds the source, never
    // this page, so the page may go away first.
    static void runTask(const std::shared_ptr<ModelPageSource>& source, std::function<void(ModelPageSource&)> work);

private:
    void rebuildStructure();
    void updateHeader();
    void updateTransfer();
    void updateCopies();
    void updateAbout();
    void updateRuns();
    void updateEarlier();
    void press(ModelPageAction action);

    QWidget* buildHeader();
    QWidget* buildUnknown();
    QWidget* buildUnsupported();
    QWidget* buildTransfer();
    QWidget* buildMemory();
    QWidget* wrap(std::optional<QString> title, QWidget* content);
    QWidget* transferLinks(const ModelPageTransferLinks& links);

    ModelPageModel* model_;
    ModelPageBindings bindings_;
    MemorySectionFactory memory_;
    bool sourceDetailsExpanded_ = false;
    QVBoxLayout* layout_ = nullptr;
    std::vector<ModelPageSection> sections_;
    std::map<ModelPageSection, QWidget*> sectionWidgets_;

    // Header parts updated in place.
    CVText* headerTitle_ = nullptr;
    CVText* headerSubtitle_ = nullptr;
    CVText* headerStatus_ = nullptr;
    CVStatusDot* headerDot_ = nullptr;
    QWidget* headerStatusRow_ = nullptr;
    std::optional<CVPageStatusTone> headerTone_;
    QWidget* headerActions_ = nullptr;
    std::optional<std::vector<ModelPageButton>> shownActions_;

    // Transfer parts: the block in place, the rest rebuilt on change.
    QWidget* transferHolder_ = nullptr;
    ModelTransferBlockView* transferBlock_ = nullptr;
    std::optional<ModelPageTransferSection> shownTransfer_;

    QWidget* copiesHolder_ = nullptr;
    std::optional<std::vector<ModelPageCopyRow>> shownCopies_;
    std::string copiesTitle_;
    QWidget* aboutHolder_ = nullptr;
    std::optional<ModelPageAbout> shownAbout_;
    QWidget* runsHolder_ = nullptr;
    std::optional<std::vector<ModelPageRunRow>> shownRuns_;
    QWidget* earlierHolder_ = nullptr;
    std::optional<std::vector<ModelPageEarlierTransferRow>> shownEarlier_;
};

}  // namespace corvane
