// A download manager over a test folder, the test storage, a switchable job store and the
// scripted run, with helpers to read a job's events and its stored record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "downloads/manager/DownloadManager.hpp"
#include "downloads/testing/DownloadTestSupport.hpp"
#include "downloads/testing/FakeDownloadStorage.hpp"
#include "downloads/testing/ScriptedJobRun.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {

// "planned", "preflight", ... "cancelled": the case name of an event.
std::string eventKind(const DownloadEvent& event);

// Reads the stream until an event of `kind` (included) or its end; the kinds read in order.
std::vector<std::string> eventsUntil(AsyncStream<DownloadEvent>& stream, const std::string& kind);

struct ManagerParts {
    std::shared_ptr<FakeDownloadStorage> storage = std::make_shared<FakeDownloadStorage>();
    std::shared_ptr<SwitchableStateStore> store = std::make_shared<SwitchableStateStore>();
    std::shared_ptr<ScriptedJobRun> run = std::make_shared<ScriptedJobRun>();

    ManagerParts() { storage->setAvailableBytes(std::int64_t{1} << 50); }

    std::unique_ptr<DownloadManager> makeManager(std::function<void()> afterFirstStartCheck = {}) const;
};

}  // namespace corvane
