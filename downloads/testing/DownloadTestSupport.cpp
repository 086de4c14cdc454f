/*
 * Builds plans and files for download tests, wraps the in-memory store with switches that make it
 * throw, and turns a folder tree into comparable text.
 */
#include "downloads/testing/DownloadTestSupport.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

namespace corvane {

DownloadPlan testDownloadPlan(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    std::vector<RepoFile> repoFiles;
    for (const auto& [path, size] : files) {
        // The digest is well-formed but the same for each file, so it says nothing about real
        // contents.
        repoFiles.push_back(
            RepoFile{path, size, FileDigest::sha256(std::string(64, 'a')), RepoFile::isPayloadPath(path)});
    }
    return DownloadPlan::make(ModelID{"test-model"}, HuggingFaceRepoRef{"owner/name", std::string(40, 'c')},
                              std::move(repoFiles), std::nullopt);
}

void SwitchableStateStore::save(const DownloadJobState& state) {
    // Throws before touching the inner store, so a refused save leaves the previous record and the
    // count unchanged.
    if (failSaves) throw std::runtime_error("the test store refuses to save");
    store_.save(state);
    ++saves;
}

std::optional<DownloadJobState> SwitchableStateStore::load(const DownloadJobID& job) { return store_.load(job); }

std::vector<DownloadJobState> SwitchableStateStore::loadAll() {
    if (failListing) throw std::runtime_error("the test store cannot list its records");
    return store_.loadAll();
}

void SwitchableStateStore::remove(const DownloadJobID& job) { store_.remove(job); }

void writeTestFile(const std::string& path, std::uint64_t bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(bytes, 'x');
}

std::string describeTree(const std::string& folder) {
    // The sorted set makes the text independent of the order in which the directory is walked.
    std::set<std::string> lines;
    std::error_code error;
    // With the error code overload a missing folder yields an empty string instead of an
    // exception.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // lstat describes a symbolic link itself, not its target. The inode number reveals a file
        // replaced by another of equal size.
        struct stat facts {};
        if (::lstat(it->path().c_str(), &facts) != 0) continue;
        lines.insert(it->path().string() + " mode=" + std::to_string(facts.st_mode) +
                     " size=" + std::to_string(S_ISREG(facts.st_mode) ? facts.st_size : 0) +
                     " ino=" + std::to_string(facts.st_ino));
    }
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace corvane
