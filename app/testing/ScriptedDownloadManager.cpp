/*
 * Service calls are counted by name and then passed to the handler the test installed; without
 * one, a call throws, does nothing or gives an empty answer, depending on the method. Events flow
 * the other way: events() keeps the writing end of a new stream under its job, and the test pushes
 * into it with emit() or closes it with finishEvents(). One mutex guards counts and feeds.
 * Handlers run after it is released, so one can block at a ScriptedGate while the test still reads
 * counts or emits.
 */
#include "app/testing/ScriptedDownloadManager.hpp"

namespace corvane::testing {

void ScriptedGate::open() {
    std::lock_guard guard(lock_);
    open_ = true;
    // Both kinds of waiter share this condition variable, so all are woken; waking just one could
    // pick a thread whose condition still does not hold.
    changed_.notify_all();
}

void ScriptedGate::waitOpen() {
    std::unique_lock guard(lock_);
    // The arrival is announced before the wait, which is what wakes waitForWaiter(). At a gate
    // already open, the count goes up and down under one hold of the lock, so such a call is not
    // seen as a waiter.
    ++waiters_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
    --waiters_;
}

void ScriptedGate::waitForWaiter() const {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return waiters_ > 0; });
}

bool ScriptedGate::hasWaiter() const {
    std::lock_guard guard(lock_);
    return waiters_ > 0;
}

void ScriptedDownloadManager::count(const std::string& name) {
    std::lock_guard guard(lock_);
    ++calls_[name];
}

// A name that was never counted gives 0. The two keptFiles overloads count separately, as
// "keptFilesByPlan" and "keptFilesByJob".
int ScriptedDownloadManager::calls(const std::string& name) const {
    std::lock_guard guard(lock_);
    const auto found = calls_.find(name);
    return found == calls_.end() ? 0 : found->second;
}

bool ScriptedDownloadManager::emit(const DownloadJobID& job, const DownloadEvent& event) {
    // The shared pointer is copied under the lock and used after it, so the stream's writing end
    // stays alive even if events() replaces the feed meanwhile.
    std::shared_ptr<AsyncStream<DownloadEvent>::Continuation> continuation;
    {
        std::lock_guard guard(lock_);
        const auto found = feeds_.find(job);
        if (found == feeds_.end()) return false;
        continuation = found->second.continuation;
    }
    return continuation->yield(event) != YieldResult::terminated;
}

void ScriptedDownloadManager::finishEvents(const DownloadJobID& job) {
    std::lock_guard guard(lock_);
    // Finishing with the lock held is possible because the termination handler set in events()
    // only stores to an atomic and does not take this lock.
    if (const auto found = feeds_.find(job); found != feeds_.end()) found->second.continuation->finish();
}

bool ScriptedDownloadManager::eventStreamEnded(const DownloadJobID& job) const {
    std::lock_guard guard(lock_);
    const auto found = feeds_.find(job);
    return found != feeds_.end() && found->second.ended->load();
}

DownloadPlan ScriptedDownloadManager::makePlan(const ModelDescriptor& model) {
    count("makePlan");
    if (!onMakePlan) throw std::runtime_error("no plan scripted");
    return onMakePlan(model);
}

DownloadPreflight ScriptedDownloadManager::preflight(const DownloadPlan&, const std::string&, const DownloadOptions&) {
    count("preflight");
    throw std::runtime_error("preflight is not scripted");
}

DownloadJobID ScriptedDownloadManager::start(const DownloadPlan& plan, const DownloadDestination& destination,
                                             const DownloadOptions& options) {
    count("start");
    if (!onStart) throw std::runtime_error("no start scripted");
    return onStart(plan, destination, options);
}

AsyncStream<DownloadEvent> ScriptedDownloadManager::events(const DownloadJobID& job) {
    count("events");
    auto [stream, continuation] = AsyncStream<DownloadEvent>::make();
    // Shared between the feed and the termination handler, so the handler can still set it after
    // the feed has been replaced.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    continuation.onTermination([ended](StreamTermination) { ended->store(true); });
    std::lock_guard guard(lock_);
    feeds_[job] = Feed{std::make_shared<AsyncStream<DownloadEvent>::Continuation>(std::move(continuation)), ended};
    return std::move(stream);
}

void ScriptedDownloadManager::pause(const DownloadJobID& job) {
    count("pause");
    if (onPause) onPause(job);
}

void ScriptedDownloadManager::resume(const DownloadJobID& job, std::shared_ptr<StorageScope>) {
    count("resume");
    if (onResume) onResume(job);
}

void ScriptedDownloadManager::cancel(const DownloadJobID& job, bool keepPartials) {
    count("cancel");
    if (onCancel) onCancel(job, keepPartials);
}

VerificationReport ScriptedDownloadManager::verify(const DownloadJobID& job, VerificationDepth depth) {
    count("verify");
    if (!onVerify) throw std::runtime_error("no verification scripted");
    return onVerify(job, depth);
}

void ScriptedDownloadManager::repair(const DownloadJobID&, const VerificationReport&) { count("repair"); }

std::vector<DownloadJobSummary> ScriptedDownloadManager::jobs() {
    count("jobs");
    return onJobs ? onJobs() : std::vector<DownloadJobSummary>{};
}

DownloadRestoreReport ScriptedDownloadManager::restorePersistedJobs() {
    count("restorePersistedJobs");
    return onRestorePersistedJobs ? onRestorePersistedJobs() : DownloadRestoreReport{};
}

KeptFiles ScriptedDownloadManager::keptFiles(const DownloadPlan& plan, const std::string& destination) {
    count("keptFilesByPlan");
    if (!onKeptFilesByPlan) throw std::runtime_error("no kept files scripted");
    return onKeptFilesByPlan(plan, destination);
}

// With no handler this answers "nothing kept", while the overload by plan throws.
std::optional<KeptFiles> ScriptedDownloadManager::keptFiles(const DownloadJobID& job) {
    count("keptFilesByJob");
    if (!onKeptFilesByJob) return std::nullopt;
    return onKeptFilesByJob(job);
}

}  // namespace corvane::testing
