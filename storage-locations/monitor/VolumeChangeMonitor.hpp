// Turns volumes coming and going into one callback, so its owner can scan its storage locations
// again. A watcher thread of its own waits on the mount table, diffs the visible volumes against
// the last snapshot and calls the handler once per mounted or unmounted volume, with its mount
// path, on the executor the caller names. Linux reports no "will unmount" or rename events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/concurrency/Executor.hpp"
#include "platform/concurrency/NamedThread.hpp"
#include "storage-locations/monitor/MountTableWatch.hpp"

namespace corvane {

class VolumeChangeMonitor {
public:
    // The volume concerned, when known.
    using Handler = std::function<void(const std::optional<std::string>& volumeURL)>;

    // `recheck` bounds a wait, so a change the watch does not signal is still seen.
    explicit VolumeChangeMonitor(std::shared_ptr<MountTableWatch> watch = std::make_shared<MountInfoWatch>(),
                                 std::chrono::milliseconds recheck = std::chrono::seconds(2));
    ~VolumeChangeMonitor();
    VolumeChangeMonitor(const VolumeChangeMonitor&) = delete;
    VolumeChangeMonitor& operator=(const VolumeChangeMonitor&) = delete;

    // Replaces any earlier observation and its handler. The table as it is now is the baseline:
    // only later changes are reported.
    void start(Handler onChange, std::shared_ptr<Executor> callbackExecutor);
    // Ends the observation; nothing delivered afterwards reaches the handler. May start again.
    void stop();
    bool isObserving() const;

private:
    struct Registration;
    std::shared_ptr<MountTableWatch> watch;
    const std::chrono::milliseconds recheck;
    mutable std::mutex lock;  // guards the two below
    std::shared_ptr<Registration> registration;
    NamedThread watcher;
};

}  // namespace corvane
