// The model page's observable model: reads one model's inputs from the source, turns any number of
// change notifications in one event-loop turn into one refresh, and keeps the kept-files
// reconciliation running once per change of its key while the page is shown.
#pragma once

#include <QObject>
#include <memory>
#include <optional>

#include "ui/model-page/ModelPageHeader.hpp"
#include "ui/model-page/ModelPageSource.hpp"

namespace corvane {

class ModelPageModel : public QObject {
    Q_OBJECT
public:
    ModelPageModel(std::shared_ptr<ModelPageSource> source, ModelID modelID, QObject* parent = nullptr);
    ~ModelPageModel() override;

    const ModelPageInputs& inputs() const noexcept { return inputs_; }
    const std::shared_ptr<ModelPageSource>& source() const noexcept { return source_; }
    const ModelID& modelID() const noexcept { return modelID_; }

    // The page is shown (runs the reconciliation for the current key) or hidden (cancels it).
    void setActive(bool active);
    // Reads the inputs now (the coalesced refresh calls this).
    void refresh();
    // How many reconciliations started (for the page's own checks and tests).
    int reconciliationRuns() const noexcept { return reconciliationRuns_; }

Q_SIGNALS:
    void changed();

private:
    void scheduleRefresh();
    void reconcileIfNeeded();

    std::shared_ptr<ModelPageSource> source_;
    ModelID modelID_;
    ModelPageInputs inputs_;
    std::shared_ptr<void> observation_;
    bool refreshPending_ = false;
    bool active_ = false;
    std::optional<KeptFilesReconciliationKey> reconciledKey_;
    std::shared_ptr<MainTaskHandle> reconciliation_;
    int reconciliationRuns_ = 0;
};

}  // namespace corvane
