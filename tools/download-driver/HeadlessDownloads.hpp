// A download manager for programs without a window: the system's folder access and bookmarks, job
// records in a folder on disk, the hub at a given base URL, and crash points that end the process
// (SIGKILL, nothing flushed) at the n-th time a named durable step is done.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "downloads/manager/DownloadManager.hpp"
#include "downloads/run/JobRun.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManager.hpp"

namespace corvane::tools {

// The step names a crash point can name: the record saved, and a file's durable steps.
inline constexpr const char* kPersistenceSteps[] = {"recordSaved", "rangeWritten", "partSynced", "renamed",
                                                    "folderSynced"};

// Kills the process when `step` is done for the `hit`-th time (counted from 1).
class CrashPoint {
public:
    CrashPoint() = default;
    CrashPoint(std::string step, int hit) : step_(std::move(step)), hit_(hit) {}

    void reached(std::string_view step) {
        if (step_.empty() || step != step_) return;
        if (++seen_ != hit_) return;
        std::fprintf(stderr, "crash point: %s (hit %d)\n", step_.c_str(), hit_);
        std::fflush(stderr);
        ::kill(::getpid(), SIGKILL);
    }

private:
    std::string step_;
    int hit_ = 1;
    std::atomic<int> seen_{0};
};

// The job records on disk, telling the crash point after each save.
class CrashingStateStore final : public DownloadStateStore {
public:
    CrashingStateStore(std::string folder, CrashPoint& crash) : files_(std::move(folder)), crash_(crash) {}
    void save(const DownloadJobState& state) override {
        {
            std::lock_guard guard(lock_);
            files_.save(state);
        }
        crash_.reached("recordSaved");
    }
    std::optional<DownloadJobState> load(const DownloadJobID& job) override {
        std::lock_guard guard(lock_);
        return files_.load(job);
    }
    std::vector<DownloadJobState> loadAll() override {
        std::lock_guard guard(lock_);
        return files_.loadAll();
    }
    // A record that cannot be read is set aside (or left) by the file store, as the application's
    // store does, so one damaged record never keeps the others from restoring.
    JobRecordListing loadReadable(UnreadableRecords handling) override {
        std::lock_guard guard(lock_);
        return files_.loadReadable(handling);
    }
    void remove(const DownloadJobID& job) override {
        std::lock_guard guard(lock_);
        files_.remove(job);
    }

private:
    std::mutex lock_;
    FileDownloadStateStore files_;
    CrashPoint& crash_;
};

// The system's storage service; the process has no container, so every folder counts as its own.
inline std::shared_ptr<StorageManaging> headlessStorage() {
    std::shared_ptr<UserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    auto ledger = std::make_shared<UserDefaultsBookmarkLedger>(defaults, UserDefaultsBookmarkLedger::applicationPrefix);
    auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
    auto store = std::make_shared<SecurityScopedLocationStore>(
        coding, std::make_shared<UserDefaultsBookmarkPersistence>(defaults,
                                                                  UserDefaultsBookmarkPersistence::applicationPrefix));
    return std::make_shared<StorageManager>(store, ledger, coding, std::string("/"));
}

struct HeadlessDownloads {
    CrashPoint crash;
    std::unique_ptr<DownloadManager> manager;

    // No crash point when `crashStep` is empty.
    HeadlessDownloads(const std::string& stateFolder, const URL& endpoint, std::string crashStep = {}, int crashHit = 1)
        : crash(std::move(crashStep), crashHit) {
        DownloadManagerServices services;
        services.transport = std::make_shared<URLSessionTransport>();
        services.storage = headlessStorage();
        services.stateStore = std::make_shared<CrashingStateStore>(stateFolder, crash);
        services.endpoint = endpoint;
        FileTransferSeams seams;
        seams.persistenceStep = [this](std::string_view step, const std::string&) { crash.reached(step); };
        services.run = jobRun(seams);
        manager = std::make_unique<DownloadManager>(std::move(services));
    }
};

}  // namespace corvane::tools
