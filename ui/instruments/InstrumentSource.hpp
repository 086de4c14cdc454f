// What the instrument panel reads for the conversation it shows: the run snapshot, the latest run
// record file, and a notification after every change of either.
#pragma once

#include <functional>
#include <optional>

#include "run-control/snapshot/RunSnapshot.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"

namespace corvane {

class InstrumentSource {
public:
    virtual ~InstrumentSource() = default;
    virtual RunSnapshot snapshot() const = 0;
    virtual std::optional<RunRecordFile> lastRunRecordFile() const = 0;
    // Replaces the callback run on the main thread after each change; null removes it.
    virtual void setOnChange(std::function<void()> onChange) = 0;
};

}  // namespace corvane
