/*
 * Builds a job function that fetches nothing and looks at its job about once a millisecond until
 * the job is cancelled, paused, gone from the manager, released or overtaken by shutdown. The
 * function captures this object, so the object must outlive each run made from it.
 */
#include "downloads/testing/ScriptedJobRun.hpp"

#include <chrono>
#include <thread>

namespace corvane {

DownloadJobRun ScriptedJobRun::function() {
    return [this](DownloadManager& manager, const DownloadJobID& job, const std::optional<std::set<std::string>>&) {
        ++started;
        while (!manager.isShuttingDown() && !released_) {
            const auto view = manager.jobView(job);
            if (!view) break;
            // Cancellation is tested before pause, so a job with both flags set is finished as
            // cancelled and not recorded as paused.
            if (view->control->cancelled()) {
                manager.finishCancellation(job, view->control->keepPartials());
                break;
            }
            if (honoursPause && view->control->paused()) {
                manager.setRunState(JobState::paused, job);
                try {
                    manager.persistJob(job);
                    // Access goes before the event: whoever hears "paused" finds the job holding nothing.
                    manager.releaseDestination(job);
                    manager.publish(DownloadEvent{DownloadEvent::Paused{manager.progress(job)}}, job);
                } catch (...) {
                    manager.failJob(job, manager.persistenceFailure(std::current_exception(), job));
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++ended;
    };
}

void ScriptedJobRun::releaseAll() { released_ = true; }

}  // namespace corvane
