// A download manager whose jobs fetch from the loopback hub stand-in: each planned file served with
// bytes of its own, back-off sleeps recorded instead of waited, and after every test the check
// that no final name holds other bytes than planned, no part file outgrows its plan or holds
// bytes that are not the file's, no run published more than one terminal event (a run that ended
// exactly one), and nothing was written outside the job's folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "downloads/testing/ManagerFixture.hpp"
#include "downloads/transfer/FileTransfer.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/HubStandIn.hpp"

namespace corvane {

inline const std::string kStandInRevision(40, 'c');

// Bytes that differ with the path and the offset.
std::string contentOf(const std::string& path, std::uint64_t size);
std::string readAll(const std::string& path);

class HubJobFixture : public ::testing::Test {
public:
    // A job over `files` (path, size), each served with its own bytes; `wrongDigest` plans a
    // digest the bytes do not have.
    DownloadJobID startJob(const std::vector<std::pair<std::string, std::uint64_t>>& files,
                           const std::string& wrongDigestPath = {}) {
        testing::StandInRepository repository{"owner/name", kStandInRevision, {}};
        std::vector<RepoFile> planned;
        for (const auto& [path, size] : files) {
            const auto bytes = contentOf(path, size);
            contents[path] = bytes;
            repository.files.push_back(testing::StandInFile::lfs(path, bytes));
            const auto digest = path == wrongDigestPath ? std::string(64, '0') : testing::HubStandIn::sha256Hex(bytes);
            planned.push_back(RepoFile{path, size, FileDigest::sha256(digest), RepoFile::isPayloadPath(path)});
        }
        standIn.addRepository(repository);
        plan = DownloadPlan::make(ModelID{"test-model"}, HuggingFaceRepoRef{"owner/name", kStandInRevision}, planned,
                                  std::nullopt);
        const auto job = manager->start(plan, DownloadDestination{destination(), scope}, options);
        startedJobs.push_back(job);
        return job;
    }

    // Back-off sleeps recorded in `sleeps` instead of waited.
    FileTransferSeams seams() {
        FileTransferSeams seams;
        seams.sleep = [this](std::chrono::nanoseconds delay, JobControl&, const CancellationToken&) {
            std::lock_guard guard(sleepsLock);
            sleeps.push_back(delay);
        };
        return seams;
    }

    FileState stateOf(const DownloadJobID& job, const std::string& path) {
        return manager->jobView(job)->state.fileStates.at(path);
    }

    // Every event of the job's current run up to the terminal one.
    std::vector<DownloadEvent> eventsToEnd(const DownloadJobID& job) {
        auto stream = manager->events(job);
        std::vector<DownloadEvent> events;
        while (auto event = stream.next()) {
            events.push_back(*event);
            if (event->isTerminal()) break;
        }
        return events;
    }

    // The repository paths of the resolution requests so far, in order.
    std::vector<std::string> resolvedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : standIn.requests()) {
            const auto at = request.target.find(kStandInRevision + "/");
            if (request.target.find("/resolve/") != std::string::npos && at != std::string::npos) {
                paths.push_back(request.target.substr(at + kStandInRevision.size() + 1));
            }
        }
        return paths;
    }

    std::size_t resolveRequests() const {
        std::size_t count = 0;
        for (const auto& request : standIn.requests()) count += request.target.find("/resolve/") != std::string::npos;
        return count;
    }

    std::string destination() const { return folder.path() + "/model"; }

    void TearDown() override {
        // Runs stop where they are; nothing is published after this.
        if (manager) manager->shutdown();
        for (const auto& job : startedJobs) {
            const auto view = manager->jobView(job);
            if (!view) continue;
            const std::size_t terminal = manager->terminalEventsOfRun(job);
            const bool ended = view->runState == JobState::finished || view->runState == JobState::failed ||
                               view->runState == JobState::cancelled;
            EXPECT_EQ(terminal, ended ? 1u : 0u) << "terminal events of job " << job.text();
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
            const auto path = entry.path().string();
            EXPECT_TRUE(path == destination() || path.starts_with(destination() + "/")) << "outside the job: " << path;
        }
        // No final name with other bytes than planned, no part file past its plan.
        for (const auto& file : plan.files) {
            const auto final = destination() + "/" + file.path;
            if (std::filesystem::exists(final)) {
                EXPECT_EQ(readAll(final), contents[file.path]) << file.path;
            }
            const auto part = final + ".corvane-part";
            if (std::filesystem::exists(part)) {
                const auto bytes = readAll(part);
                EXPECT_LE(bytes.size(), file.sizeBytes) << part;
                if (bytes.size() <= file.sizeBytes) {
                    EXPECT_EQ(bytes, contents[file.path].substr(0, bytes.size()));
                }
            }
        }
        manager.reset();
    }

    // The job run; none by default (tests drive transfers themselves).
    DownloadJobRun run;
    TemporaryFolder folder{"corvane-transfer-"};
    testing::HubStandIn standIn;
    ManagerParts parts;
    // A manager over the stand-in whose transport gives up after `idleSeconds` of silence.
    std::unique_ptr<DownloadManager> makeHubManager(double idleSeconds) {
        DownloadManagerServices services;
        services.storage = parts.storage;
        services.stateStore = parts.store;
        services.transport =
            std::make_shared<URLSessionTransport>(HTTPTransportConfiguration{.idleTimeoutOverride = idleSeconds});
        services.endpoint = standIn.baseURL();
        services.token = [this] { return hubToken; };
        services.run = [this](DownloadManager& m, const DownloadJobID& id,
                              const std::optional<std::set<std::string>>& only) {
            if (run) run(m, id, only);
        };
        return std::make_unique<DownloadManager>(std::move(services));
    }
    std::unique_ptr<DownloadManager> manager = makeHubManager(2.0);
    DownloadPlan plan = testDownloadPlan({});
    DownloadOptions options = [] {
        DownloadOptions o;
        o.chunkBytes = 1'048'576;
        o.retry = RetryPolicy{4, 2.0, 2.0, 30.0};
        return o;
    }();
    std::shared_ptr<StorageScope> scope = makeTestScope(folder.path() + "/model");
    std::map<std::string, std::string> contents;
    std::vector<DownloadJobID> startedJobs;
    // The token the hub's requests carry; none by default.
    std::optional<std::string> hubToken;
    std::mutex sleepsLock;
    std::vector<std::chrono::nanoseconds> sleeps;
};

}  // namespace corvane
