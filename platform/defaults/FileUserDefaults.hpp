// User defaults kept in one JSON document ("defaults.json" under the configuration folder
// named after the bundle id). Changes are buffered: the file is rewritten atomically about
// a second after the first unsaved change (so a crash loses at most that second), on
// `synchronize`, and when the store is destroyed; never once per change.
//
// A file that is not a JSON object is never silently replaced by an empty store: it is
// first renamed to "defaults.json.corrupt-<UTC time>", and if that rename fails the store
// keeps its values in memory only and writes nothing.
#pragma once

#include "platform/concurrency/SerialQueue.hpp"
#include "platform/defaults/DefaultsTable.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/paths/ApplicationData.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace corvane {

inline constexpr std::string_view kBundleIdentifier = "oxel.tavernicolan.corvane";

// $XDG_CONFIG_HOME/oxel.tavernicolan.corvane/defaults.json, with $HOME/.config standing in
// for an unset or relative $XDG_CONFIG_HOME; read from `environment` when given.
std::string defaultUserDefaultsPath();
std::string defaultUserDefaultsPath(const EnvironmentLookup& environment);

struct FileUserDefaultsOptions {
    std::string path = defaultUserDefaultsPath();
    std::chrono::milliseconds debounce{1000};
    // Replaces the file's content durably; throws on failure. Empty: atomic file write.
    std::function<void(const std::string& path, std::string_view content)> writer;
};

class FileUserDefaults final : public UserDefaults {
public:
    // Loads the file (a missing file is an empty store). A file that cannot be read (a FIFO, a
    // device, a folder, one over the cap) is never read or replaced: the store keeps the defaults in
    // memory, writes nothing, and its load notice says why.
    explicit FileUserDefaults(FileUserDefaultsOptions options = {});
    // The defaults file is read whole, following a symbolic link as dotfile managers make them, and
    // written through it (the file the link leads to is replaced, the link stays): a few settings
    // take kilobytes, and a file over 16 MiB is unreadable.
    static constexpr FileReadCap fileCap{"user defaults file", 16ull << 20};
    ~FileUserDefaults() override;
    FileUserDefaults(const FileUserDefaults&) = delete;
    FileUserDefaults& operator=(const FileUserDefaults&) = delete;

    std::optional<DefaultsValue> value(std::string_view key) const override;
    void set(std::string_view key, DefaultsValue value) override;
    void remove(std::string_view key) override;
    std::vector<std::string> keys() const override;
    bool synchronize() override;

    const std::string& path() const noexcept { return path_; }
    // Where an unreadable (corrupt) file was moved at load, if that happened.
    std::optional<std::string> quarantinedFile() const { return quarantined_; }
    // False when the file could not be read, or a corrupt one could not be moved aside: nothing is
    // written then.
    bool isPersistent() const noexcept { return persistent_; }
    // The last write failure, cleared by the next successful write.
    std::optional<std::string> lastWriteError() const;
    std::optional<std::string> loadNotice() const override;
    std::optional<std::string> writeFailureNotice() const override;

private:
    void changed();
    bool writeNow();

    const std::string path_;
    // The file writes replace: the one a symbolic link at path_ leads to, else path_.
    const std::string writePath_;
    const std::chrono::milliseconds debounce_;
    std::function<void(const std::string&, std::string_view)> writer_;
    std::optional<std::string> quarantined_;
    // Why an existing file could not be read, if so.
    std::optional<std::string> unreadable_;
    bool persistent_ = true;
    DefaultsTable table_;

    mutable std::mutex stateMutex_;  // guards the three below
    bool writeScheduled_ = false;
    std::uint64_t savedVersion_ = 0;
    std::optional<std::string> lastWriteError_;
    std::mutex writeMutex_;  // one write at a time

    SerialQueue queue_;  // last: joined before the members above go away
};

}  // namespace corvane
