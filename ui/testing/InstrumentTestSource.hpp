// A settable instrument source and a share service that records its calls, for the panel's tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ui/instruments/InstrumentSource.hpp"
#include "ui/instruments/ShareService.hpp"

namespace corvane {

class InstrumentTestSource final : public InstrumentSource {
public:
    RunSnapshot snapshot() const override { return snapshot_; }
    std::optional<RunRecordFile> lastRunRecordFile() const override { return record_; }
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

    // Each set notifies, like the application state does after a change.
    void set(RunSnapshot snapshot, std::optional<RunRecordFile> record = std::nullopt) {
        snapshot_ = std::move(snapshot);
        record_ = std::move(record);
        if (onChange_) onChange_();
    }
    bool hasObserver() const { return static_cast<bool>(onChange_); }

private:
    RunSnapshot snapshot_;
    std::optional<RunRecordFile> record_;
    std::function<void()> onChange_;
};

class InstrumentShareRecorder final : public ShareService {
public:
    void showInFileManager(const std::string& path) override { calls.emplace_back("show", path); }
    void copyFile(const std::string& path) override { calls.emplace_back("copy", path); }
    std::vector<std::pair<std::string, std::string>> calls;
};

}  // namespace corvane
