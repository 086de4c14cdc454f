/*
 * Runs each question on a detached thread and waits for it up to the deadline. askRaw() marks the
 * mount as waiting before the thread starts, and the thread clears the mark when the work returns,
 * even long after the caller gave up.
 */
#include "ui/downloads/VolumeQuestions.hpp"

#include <condition_variable>
#include <thread>

namespace corvane {

namespace {

struct QuestionState {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
};

}  // namespace

std::shared_ptr<VolumeQuestions> VolumeQuestions::make(std::chrono::milliseconds deadline) {
    return std::shared_ptr<VolumeQuestions>(new VolumeQuestions(deadline));
}

std::string VolumeQuestions::silenceReason(const std::string& mount) {
    return mount + " did not answer within 2 seconds.";
}

bool VolumeQuestions::isWaitingOn(const std::string& mount) const {
    std::lock_guard guard(lock_);
    return waiting_.count(mount) > 0;
}

bool VolumeQuestions::askRaw(const std::string& mount, std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        // A failed insert means an earlier question is still out, so no second thread is started.
        if (!waiting_.insert(mount).second) return false;
    }
    auto state = std::make_shared<QuestionState>();
    // The thread keeps everything it touches alive: a volume that never answers leaves one thread
    // blocked in the kernel, and nothing else.
    std::thread([self = shared_from_this(), mount, state, work = std::move(work)] {
        work();
        {
            std::lock_guard guard(self->lock_);
            self->waiting_.erase(mount);
        }
        std::lock_guard guard(state->lock);
        state->done = true;
        state->answered.notify_all();
    }).detach();
    std::unique_lock guard(state->lock);
    // The predicate covers work that finished before this wait began, as well as spurious wakeups.
    return state->answered.wait_for(guard, deadline_, [&] { return state->done; });
}

}  // namespace corvane
