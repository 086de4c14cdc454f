/*
 * Forwards reads to the application model for one conversation and relays its state and run
 * changes to a single callback.
 */
#include "ui/instruments/AppInstrumentSource.hpp"

namespace corvane {

AppInstrumentSource::AppInstrumentSource(std::shared_ptr<AppModel> model, Uuid conversationID)
    : model_(std::move(model)), conversationID_(conversationID) {
    // Both callbacks capture this, so the destructor has to remove both observers while model_
    // still holds the model.
    stateObserver_ = model_->observation().addObserver([this] { changed(); });
    runObserver_ = model_->run().addObserver([this](RunController::Property) { changed(); });
}

AppInstrumentSource::~AppInstrumentSource() {
    model_->observation().removeObserver(stateObserver_);
    model_->run().removeObserver(runObserver_);
}

RunSnapshot AppInstrumentSource::snapshot() const { return model_->runSnapshot(conversationID_); }

std::optional<RunRecordFile> AppInstrumentSource::lastRunRecordFile() const {
    return model_->lastRunRecordFile(conversationID_);
}

}  // namespace corvane
