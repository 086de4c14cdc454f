/*
 * Answers download requests without any download machinery behind them. Requests to plan, start,
 * change, verify or restore jobs go through one throwing helper that carries the stored reason.
 * Listing jobs, following events and counting kept files return normally, so callers that only
 * look need no error handling for this state.
 */
#include "app/state/UnavailableDownloadManager.hpp"

namespace corvane {

// The base message is built first and copies the reason; only then is the parameter moved into the
// member.
DownloadServiceUnavailableError::DownloadServiceUnavailableError(std::string reason)
    : std::runtime_error("downloads are unavailable: " + reason), reason_(std::move(reason)) {}

// Declared noreturn, which lets the value-returning overrides below end with this call and no
// return statement.
void UnavailableDownloadManager::refuse() const { throw DownloadServiceUnavailableError(error_); }

DownloadPlan UnavailableDownloadManager::makePlan(const ModelDescriptor&) { refuse(); }

DownloadPreflight UnavailableDownloadManager::preflight(const DownloadPlan&, const std::string&,
                                                        const DownloadOptions&) {
    refuse();
}

DownloadJobID UnavailableDownloadManager::start(const DownloadPlan&, const DownloadDestination&,
                                                const DownloadOptions&) {
    refuse();
}

AsyncStream<DownloadEvent> UnavailableDownloadManager::events(const DownloadJobID&) {
    auto [stream, continuation] = AsyncStream<DownloadEvent>::make(StreamBuffering::unbounded());
    // Finishing before the stream is handed out means a reader's loop ends instead of waiting.
    continuation.finish();
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(stream);
}

void UnavailableDownloadManager::pause(const DownloadJobID&) { refuse(); }

void UnavailableDownloadManager::resume(const DownloadJobID&, std::shared_ptr<StorageScope>) { refuse(); }

void UnavailableDownloadManager::cancel(const DownloadJobID&, bool) { refuse(); }

VerificationReport UnavailableDownloadManager::verify(const DownloadJobID&, VerificationDepth) { refuse(); }

void UnavailableDownloadManager::repair(const DownloadJobID&, const VerificationReport&) { refuse(); }

std::vector<DownloadJobSummary> UnavailableDownloadManager::jobs() { return {}; }

DownloadRestoreReport UnavailableDownloadManager::restorePersistedJobs() { refuse(); }

KeptFiles UnavailableDownloadManager::keptFiles(const DownloadPlan& plan, const std::string& destination) {
    return KeptFiles(plan, destination);
}

std::optional<KeptFiles> UnavailableDownloadManager::keptFiles(const DownloadJobID&) { return std::nullopt; }

}  // namespace corvane
