#include "platform/defaults/FileUserDefaults.hpp"

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/json/StrictReader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace corvane {

namespace {

// What reading the file gave: its bytes, nothing (no file), or why it cannot be read.
struct DefaultsFileReading {
    std::optional<std::string> content;
    std::optional<std::string> unreadable;
};

// Reads the whole file through any symbolic link; a FIFO, a device, a folder or a file over the cap
// is never read, only described.
DefaultsFileReading readDefaultsFile(const std::string& path) {
    try {
        return {readWholeFile(path, FileUserDefaults::fileCap, FinalLink::follow), std::nullopt};
    } catch (const FileError& error) {
        if (error.isNoSuchFile()) return {};
        return {std::nullopt, std::string(error.what())};
    }
}

// Where writes go: the file a symbolic link at `path` leads to (followed link by link, so that a
// link to a missing file makes that file), else `path` itself. A dotfile manager's link stays a link.
std::string writeTargetOf(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path target(path);
    std::error_code error;
    for (int hop = 0; hop < 40 && fs::is_symlink(fs::symlink_status(target, error)); ++hop) {
        const fs::path next = fs::read_symlink(target, error);
        if (error) return path;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    if (fs::is_symlink(fs::symlink_status(target, error))) return path;
    return target.lexically_normal().string();
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// The folder is made on first write; the file is private to the user.
void writeDefaultsFile(const std::string& path, std::string_view content) {
    std::filesystem::create_directories(parentFolder(path));
    writeFileAtomically(path, content, 0600);
}

}  // namespace

std::string defaultUserDefaultsPath() { return defaultUserDefaultsPath(processEnvironment); }

std::string defaultUserDefaultsPath(const EnvironmentLookup& environment) {
    std::string base;
    const std::optional<std::string> config = environment("XDG_CONFIG_HOME");
    if (config && config->starts_with('/')) {
        base = *config;
    } else {
        base = environment("HOME").value_or("") + "/.config";
    }
    return base + "/" + std::string(kBundleIdentifier) + "/defaults.json";
}

FileUserDefaults::FileUserDefaults(FileUserDefaultsOptions options)
    : path_(std::move(options.path)),
      writePath_(writeTargetOf(path_)),
      debounce_(options.debounce),
      writer_(options.writer ? std::move(options.writer) : writeDefaultsFile),
      queue_("corvane.defaults", QoSClass::utility) {
    DefaultsFileReading reading = readDefaultsFile(path_);
    if (reading.unreadable) {
        // Not the user's settings, and nothing to set aside: the defaults stay in memory and the
        // load notice says so.
        unreadable_ = std::move(reading.unreadable);
        persistent_ = false;
        return;
    }
    const std::optional<std::string>& content = reading.content;
    if (!content) return;
    nlohmann::json document;
    try {
        document = parseBoundedJSON<nlohmann::json>(*content);
    } catch (const StrictReadError&) {
        document = nlohmann::json::value_t::discarded;
    }
    if (!document.is_discarded() && document.is_object()) {
        table_.load(document);
        return;
    }
    // Keep the unreadable file for the user rather than overwrite it with an empty store.
    std::string aside = writePath_ + ".corrupt-" + utcStamp();
    for (int attempt = 1; std::filesystem::exists(aside); ++attempt) {
        aside = writePath_ + ".corrupt-" + utcStamp() + "-" + std::to_string(attempt);
    }
    if (::rename(writePath_.c_str(), aside.c_str()) == 0) {
        quarantined_ = aside;
    } else {
        persistent_ = false;
    }
}

FileUserDefaults::~FileUserDefaults() { (void)writeNow(); }

std::optional<DefaultsValue> FileUserDefaults::value(std::string_view key) const { return table_.value(key); }

void FileUserDefaults::set(std::string_view key, DefaultsValue value) {
    table_.set(key, value);
    changed();
}

void FileUserDefaults::remove(std::string_view key) {
    table_.remove(key);
    changed();
}

std::vector<std::string> FileUserDefaults::keys() const { return table_.keys(); }

bool FileUserDefaults::synchronize() { return writeNow(); }

std::optional<std::string> FileUserDefaults::lastWriteError() const {
    std::lock_guard lock(stateMutex_);
    return lastWriteError_;
}

std::optional<std::string> FileUserDefaults::loadNotice() const {
    if (unreadable_) {
        return "The settings file " + path_ + " could not be read (" + *unreadable_ +
               "), so the default settings are in use and changes are not saved.";
    }
    if (quarantined_) {
        return "The settings file " + path_ + " could not be read, so the default settings are in use. " +
               "The old file was kept as " + *quarantined_ + ".";
    }
    if (!persistent_) {
        return "The settings file " + path_ + " could not be read or set aside, so the default settings are in " +
               "use and changes are not saved.";
    }
    return std::nullopt;
}

std::optional<std::string> FileUserDefaults::writeFailureNotice() const {
    const auto error = lastWriteError();
    if (!error) return std::nullopt;
    return "Settings could not be saved to " + path_ + ", so changes last only until Corvane quits: " + *error;
}

void FileUserDefaults::changed() {
    if (!persistent_) return;
    {
        std::lock_guard lock(stateMutex_);
        if (writeScheduled_ || table_.version() == savedVersion_) return;
        writeScheduled_ = true;
    }
    // The first unsaved change starts the clock; later ones ride along.
    queue_.asyncAfter(debounce_, [this] {
        {
            std::lock_guard lock(stateMutex_);
            writeScheduled_ = false;
        }
        (void)writeNow();
    });
}

bool FileUserDefaults::writeNow() {
    if (!persistent_) return false;
    std::lock_guard writing(writeMutex_);
    std::uint64_t version = 0;
    const nlohmann::json document = table_.snapshot(version);
    {
        std::lock_guard lock(stateMutex_);
        if (version == savedVersion_) return true;  // nothing unsaved
    }
    const std::string content = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    try {
        writer_(writePath_, content);
    } catch (const std::exception& e) {
        std::lock_guard lock(stateMutex_);
        lastWriteError_ = e.what();
        return false;
    }
    std::lock_guard lock(stateMutex_);
    savedVersion_ = version;
    lastWriteError_.reset();
    return true;
}

}  // namespace corvane
