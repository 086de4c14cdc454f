// Small helpers for download tests: plans of named files with well-formed digests, a job store
// whose saves can be made to fail, and a folder of test files written and inspected by path.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hub/jobs/DownloadStateStore.hpp"
#include "hub/plans/DownloadPlan.hpp"

namespace corvane {

// A plan of `files` (path, size) in "owner/name" at a fixed commit; payload flags from the paths.
DownloadPlan testDownloadPlan(const std::vector<std::pair<std::string, std::uint64_t>>& files);

// An in-memory store whose saves (and listing) throw while told to; counts successful saves.
class SwitchableStateStore final : public DownloadStateStore {
public:
    void save(const DownloadJobState& state) override;
    std::optional<DownloadJobState> load(const DownloadJobID& job) override;
    std::vector<DownloadJobState> loadAll() override;
    void remove(const DownloadJobID& job) override;

    std::atomic<bool> failSaves{false};
    std::atomic<bool> failListing{false};
    std::atomic<int> saves{0};

private:
    InMemoryDownloadStateStore store_;
};

// Writes `bytes` copies of 'x' to `path`, creating its folders.
void writeTestFile(const std::string& path, std::uint64_t bytes);
// Every path below `folder` with its type and size, for comparing a tree before and after.
std::string describeTree(const std::string& folder);

}  // namespace corvane
