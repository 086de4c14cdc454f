// The newest read progress of one assessment run: written by the measuring thread, read by the
// main executor's relay, guarded by its own lock.
#pragma once

#include <mutex>
#include <optional>

#include "storage-locations/assessment/ReadSpotTest.hpp"

namespace corvane {

class ProgressSink {
public:
    void store(const ReadSpotProgress& progress) {
        std::lock_guard guard(lock_);
        value_ = progress;
    }
    // Absent until the first report.
    std::optional<ReadSpotProgress> value() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    std::optional<ReadSpotProgress> value_;
};

}  // namespace corvane
