/*
 * Runs a watcher thread that waits on the mount table, compares each new snapshot with the
 * previous one and posts one callback per difference to the executor. The thread and its queued
 * callbacks share a registration with the monitor, and clearing that registration's active flag is
 * what silences them. The mutex covers only the swapping of registration and thread, not the
 * waiting, reading or joining.
 */
#include "storage-locations/monitor/VolumeChangeMonitor.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "platform/volumes/MountedVolumes.hpp"

namespace corvane {

// Held by shared pointer so that a callback still queued after stop() finds a live flag and
// handler.
struct VolumeChangeMonitor::Registration {
    Handler handler;
    std::shared_ptr<Executor> executor;
    std::atomic<bool> active{true};
};

namespace {

// A volume in view: its mount point and the mount's id, so a volume replaced at the same point
// between two looks counts as one unmount and one mount.
using Snapshot = std::set<std::pair<std::string, std::uint64_t>>;

Snapshot snapshotOf(const std::vector<MountEntry>& table) {
    Snapshot snapshot;
    for (const auto& entry : visibleVolumes(table)) snapshot.emplace(entry.mountPoint, entry.mountId);
    return snapshot;
}

// Unmounted volumes first, then mounted ones, each in mount-point order.
std::vector<std::string> changedVolumes(const Snapshot& before, const Snapshot& after) {
    // Pairs compare by mount point, then id. If "/media/a" goes from id 40 to 57, the pair with 40
    // lands in gone and the one with 57 in came, so the path is reported twice.
    Snapshot gone;
    Snapshot came;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(gone, gone.end()));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(came, came.end()));
    std::vector<std::string> changes;
    for (const auto& volume : gone) changes.push_back(volume.first);
    for (const auto& volume : came) changes.push_back(volume.first);
    return changes;
}

}  // namespace

VolumeChangeMonitor::VolumeChangeMonitor(std::shared_ptr<MountTableWatch> watch, std::chrono::milliseconds recheck)
    : watch(std::move(watch)), recheck(recheck) {}

VolumeChangeMonitor::~VolumeChangeMonitor() { stop(); }

void VolumeChangeMonitor::start(Handler onChange, std::shared_ptr<Executor> callbackExecutor) {
    stop();
    auto fresh = std::make_shared<Registration>();
    fresh->handler = std::move(onChange);
    fresh->executor = std::move(callbackExecutor);
    // Taken before the thread exists, so a mount that appears before the first wait still differs
    // from the baseline.
    Snapshot baseline = snapshotOf(watch->read());
    NamedThread thread(
        ThreadOptions("corvane.volume-monitor", 0, QoSClass::utility),
        [watch = watch, recheck = recheck, registration = fresh, baseline = std::move(baseline)]() mutable {
            while (registration->active.load()) {
                watch->wait(recheck);
                // stop() clears the flag before waking the wait, so this ends the loop without
                // another read.
                if (!registration->active.load()) break;
                Snapshot current = snapshotOf(watch->read());
                for (auto& volume : changedVolumes(baseline, current)) {
                    registration->executor->async([registration, volume = std::move(volume)] {
                        // Checked again at delivery, because stop() may have run while this
                        // callback sat in the executor's queue.
                        if (registration->active.load()) registration->handler(volume);
                    });
                }
                baseline = std::move(current);
            }
        });
    const std::lock_guard guard(lock);
    registration = std::move(fresh);
    watcher = std::move(thread);
}

void VolumeChangeMonitor::stop() {
    std::shared_ptr<Registration> ended;
    // Both are moved out under the lock and handled outside it; a second stop() then finds nothing
    // and returns.
    NamedThread thread;
    {
        const std::lock_guard guard(lock);
        ended = std::move(registration);
        thread = std::move(watcher);
    }
    if (!ended) return;
    ended->active.store(false);
    watch->wake();
    // An executor that runs work inline puts the handler on the watcher thread; a stop() from
    // there must not join itself.
    if (thread.joinable() && !thread.isCurrent()) thread.join();
}

bool VolumeChangeMonitor::isObserving() const {
    const std::lock_guard guard(lock);
    return registration != nullptr;
}

}  // namespace corvane
