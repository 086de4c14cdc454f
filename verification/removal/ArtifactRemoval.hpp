// Removing one installed model copy: the receipt of what was removed, the error that says why a
// removal was refused or where it stopped, the hooks a caller (and tests) may pass, and the
// listing of hidden folders that an interrupted removal left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

struct ArtifactRemovalReceipt {
    std::string rootPath;
    std::uint64_t removedEntryCount = 0;
    std::uint64_t removedRegularFileBytes = 0;

    bool operator==(const ArtifactRemovalReceipt&) const = default;
};

class ArtifactRemovalError : public std::runtime_error {
public:
    struct RefusesRegisteredLocation {
        std::string path;
        bool operator==(const RefusesRegisteredLocation&) const = default;
    };
    struct InvalidTarget {
        std::string path;
        bool operator==(const InvalidTarget&) const = default;
    };
    struct CannotPrepare {
        std::string path;
        std::int32_t errorNumber = 0;
        bool operator==(const CannotPrepare&) const = default;
    };
    struct AtomicIsolationUnavailable {
        std::string path;
        std::int32_t errorNumber = 0;
        bool operator==(const AtomicIsolationUnavailable&) const = default;
    };
    struct CannotRead {
        std::string path;
        std::int32_t errorNumber = 0;
        bool operator==(const CannotRead&) const = default;
    };
    struct CannotRemove {
        std::string path;
        std::int32_t errorNumber = 0;
        bool operator==(const CannotRemove&) const = default;
    };
    struct CrossedFilesystem {
        std::string path;
        bool operator==(const CrossedFilesystem&) const = default;
    };
    struct UnsupportedEntry {
        std::string path;
        bool operator==(const UnsupportedEntry&) const = default;
    };
    struct AccountingOverflow {
        std::string path;
        bool operator==(const AccountingOverflow&) const = default;
    };
    struct Changed {
        std::string path;
        bool operator==(const Changed&) const = default;
    };
    using Case =
        std::variant<RefusesRegisteredLocation, InvalidTarget, CannotPrepare, AtomicIsolationUnavailable, CannotRead,
                     CannotRemove, CrossedFilesystem, UnsupportedEntry, AccountingOverflow, Changed>;

    explicit ArtifactRemovalError(Case c);

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const ArtifactRemovalError& other) const { return case_ == other.case_; }

    static std::string description(const Case& c);

private:
    Case case_;
};

struct ArtifactRemovalHooks {
    // Called once after the last revalidation, before anything on disk changes.
    std::function<void()> beforeIsolation;
    // Seams for tests: the rename within the parent (renameat2 when empty), and a call made
    // after a directory inside the folder was inspected and before it is opened.
    std::function<int(int directory, const std::string& from, const std::string& to, unsigned flags)> rename;
    std::function<void(const std::string& entryPath)> beforeOpeningDirectory;
};

// The prefix of the hidden name a folder has while it is removed.
inline constexpr std::string_view removalFolderPrefix = ".corvane-removing-";
// Deepest level of subdirectories below the folder that removal accepts.
inline constexpr int maximumRemovalDepth = 128;

// The names in `folderPath` that begin with the hidden prefix: model folders whose removal was
// interrupted (by a crash, or a failure after which the name could not be restored).
std::vector<std::string> interruptedRemovals(const std::string& folderPath);

}  // namespace corvane
