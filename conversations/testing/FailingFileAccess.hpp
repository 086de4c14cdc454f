// A file-access double for store tests: the real file system, except that a chosen operation
// fails with a chosen errno (for every path, or only for paths ending in a chosen text), and every
// call is counted. Stands in for failures root cannot produce with permissions.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/store/FileAccess.hpp"
#include "platform/files/FileError.hpp"

namespace corvane {

enum class FileOperation { list, read, writeAtomically, rename, remove, makeDirectories };

// Each override runs check before it forwards, so a chosen failure leaves the real file system
// untouched.
class FailingFileAccess final : public FileAccess {
public:
    struct Failure {
        FileOperation operation;
        int errorNumber;
        std::string pathSuffix;  // empty: every path
    };

    // Failures add up and stay in force until cleared; the first match in the order added decides
    // the errno. After fail(rename, EACCES, ".json") and fail(rename, EIO), renaming "a.json"
    // gives EACCES and renaming "a.tmp" gives EIO.
    void fail(FileOperation operation, int errorNumber, std::string pathSuffix = {}) {
        const std::lock_guard lock(mutex_);
        failures_.push_back({operation, errorNumber, std::move(pathSuffix)});
    }
    // The call counts are kept, so a test can let operations succeed again and go on counting.
    void clearFailures() {
        const std::lock_guard lock(mutex_);
        failures_.clear();
    }
    // Looks up with find because operator[] would insert an entry and cannot be used on a const
    // map.
    int calls(FileOperation operation) const {
        const std::lock_guard lock(mutex_);
        const auto found = calls_.find(operation);
        return found == calls_.end() ? 0 : found->second;
    }

    std::vector<std::string> list(const std::string& folder) override {
        check(FileOperation::list, "opendir", folder);
        return real_.list(folder);
    }
    std::string read(const std::string& path, const FileReadCap& cap) override {
        check(FileOperation::read, "open", path);
        return real_.read(path, cap);
    }
    void writeAtomically(const std::string& path, std::string_view bytes, mode_t mode) override {
        check(FileOperation::writeAtomically, "mkostemp", path);
        real_.writeAtomically(path, bytes, mode);
    }
    void rename(const std::string& from, const std::string& to) override {
        // The suffix is matched against the source path; the destination plays no part.
        check(FileOperation::rename, "rename", from);
        real_.rename(from, to);
    }
    void remove(const std::string& path) override {
        check(FileOperation::remove, "unlink", path);
        real_.remove(path);
    }
    bool makeDirectories(const std::string& path, mode_t mode) override {
        // Counts once per outer call: parents are made inside real_, so they are neither counted
        // nor matched against a suffix.
        check(FileOperation::makeDirectories, "mkdir", path);
        return real_.makeDirectories(path, mode);
    }

private:
    // The lock ends with this function, so the real operation runs without it.
    void check(FileOperation operation, const char* call, const std::string& path) {
        const std::lock_guard lock(mutex_);
        // Counted before the failures are searched, so calls that are made to fail count too.
        ++calls_[operation];
        for (const Failure& failure : failures_) {
            // Every string ends with the empty string, which is how an empty suffix covers all
            // paths.
            if (failure.operation == operation && path.ends_with(failure.pathSuffix)) {
                throw FileError::fromErrno(call, path, failure.errorNumber);
            }
        }
    }

    SystemFileAccess real_;
    mutable std::mutex mutex_;
    std::vector<Failure> failures_;
    std::map<FileOperation, int> calls_;
};

}  // namespace corvane
