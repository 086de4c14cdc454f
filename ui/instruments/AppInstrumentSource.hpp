// The instrument panel's source over the application state for one conversation: the run snapshot
// while the run is that chat's, the chat's latest run record file, and a callback after every change
// of the state or its run controller.
#pragma once

#include <memory>

#include "app/state/AppModel.hpp"
#include "ui/instruments/InstrumentSource.hpp"

namespace corvane {

class AppInstrumentSource final : public InstrumentSource {
public:
    AppInstrumentSource(std::shared_ptr<AppModel> model, Uuid conversationID);
    ~AppInstrumentSource() override;
    AppInstrumentSource(const AppInstrumentSource&) = delete;
    AppInstrumentSource& operator=(const AppInstrumentSource&) = delete;

    RunSnapshot snapshot() const override;
    std::optional<RunRecordFile> lastRunRecordFile() const override;
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

private:
    void changed() {
        if (onChange_) onChange_();
    }

    std::shared_ptr<AppModel> model_;
    Uuid conversationID_;
    std::function<void()> onChange_;
    std::uint64_t stateObserver_ = 0;
    std::uint64_t runObserver_ = 0;
};

}  // namespace corvane
