/*
 * Holds one model's inputs and keeps them fresh: a notification schedules a refresh, which
 * compares the new inputs, checks the reconciliation and then signals the change. Hiding the page
 * drops the reconciled key, so showing it again starts a new run.
 */
#include "ui/model-page/ModelPageModel.hpp"

#include <QPointer>
#include <QTimer>

namespace corvane {

ModelPageModel::ModelPageModel(std::shared_ptr<ModelPageSource> source, ModelID modelID, QObject* parent)
    : QObject(parent), source_(std::move(source)), modelID_(std::move(modelID)) {
    inputs_ = source_->inputs(modelID_);
    // The guarded pointer lets a late notification pass without touching a destroyed model.
    QPointer<ModelPageModel> self(this);
    observation_ = source_->observe([self] {
        if (self) self->scheduleRefresh();
    });
}

ModelPageModel::~ModelPageModel() {
    if (reconciliation_) reconciliation_->cancel();
}

void ModelPageModel::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before refreshing, so a change reported during the refresh schedules another
        // one.
        refreshPending_ = false;
        refresh();
    });
}

void ModelPageModel::refresh() {
    ModelPageInputs next = source_->inputs(modelID_);
    if (next == inputs_) return;
    inputs_ = std::move(next);
    reconcileIfNeeded();
    Q_EMIT changed();
}

void ModelPageModel::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    if (active) {
        reconcileIfNeeded();
        return;
    }
    if (reconciliation_) reconciliation_->cancel();
    reconciliation_.reset();
    reconciledKey_.reset();
}

void ModelPageModel::reconcileIfNeeded() {
    if (!active_) return;
    const auto key = ModelDetailPageHeader::keptFilesReconciliationKey(inputs_);
    if (reconciledKey_ == key) return;
    // Recorded before the job check, so a key without a job counts as handled until it changes.
    reconciledKey_ = key;
    if (reconciliation_) reconciliation_->cancel();
    reconciliation_.reset();
    ++reconciliationRuns_;
    if (!inputs_.current || !inputs_.current->jobID) return;
    reconciliation_ = source_->refreshKeptFiles(*inputs_.current->jobID);
}

}  // namespace corvane
