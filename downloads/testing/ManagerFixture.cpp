/*
 * Wires a manager to the test parts and reduces its event stream to names that tests can compare
 * as plain lists.
 */
#include "downloads/testing/ManagerFixture.hpp"

namespace corvane {

std::string eventKind(const DownloadEvent& event) {
    // Looked up by the variant's index, so the names must keep the order of the event's
    // alternatives; a new case in the middle shifts all later names.
    static const char* const names[] = {"planned",
                                        "preflight",
                                        "fileStarted",
                                        "progress",
                                        "fileVerified",
                                        "fileFailed",
                                        "paused",
                                        "resumed",
                                        "verificationStarted",
                                        "verificationProgress",
                                        "verificationFinished",
                                        "finished",
                                        "failed",
                                        "cancelled"};
    return names[event.value.index()];
}

std::vector<std::string> eventsUntil(AsyncStream<DownloadEvent>& stream, const std::string& kind) {
    std::vector<std::string> kinds;
    // If the stream ends first, the list lacks `kind` at its end, which shows the event never
    // came.
    while (const auto event = stream.next()) {
        kinds.push_back(eventKind(*event));
        if (kinds.back() == kind) break;
    }
    return kinds;
}

std::unique_ptr<DownloadManager> ManagerParts::makeManager(std::function<void()> afterFirstStartCheck) const {
    DownloadManagerServices services;
    // Managers made from the same parts share storage, store and run, so a second one sees the
    // first one's saved records.
    services.storage = storage;
    services.stateStore = store;
    services.run = run->function();
    services.afterFirstStartCheck = std::move(afterFirstStartCheck);
    return std::make_unique<DownloadManager>(std::move(services));
}

}  // namespace corvane
