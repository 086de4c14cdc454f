// A job run for tests that fetches nothing: it waits until its job is paused, cancelled, told to
// stop or the manager shuts down, and then does what a run does at that point (records paused,
// or completes the cancellation), or holds its job running until released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "downloads/manager/DownloadManager.hpp"

namespace corvane {

class ScriptedJobRun {
public:
    // When false, the run ignores pause requests (its job stays running until cancelled).
    std::atomic<bool> honoursPause{true};
    // Runs that have started and that have ended.
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    DownloadJobRun function();
    // Ends every waiting run without recording anything.
    void releaseAll();

private:
    std::atomic<bool> released_{false};
};

}  // namespace corvane
