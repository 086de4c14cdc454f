#include "platform/defaults/FileUserDefaults.hpp"

#include "platform/files/AtomicWrite.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace corvane {

namespace {

// Reads a whole file; absent when it does not exist. Throws UserDefaultsError otherwise.
std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw UserDefaultsError(UserDefaultsError::Unreadable{path, errno});
    }
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw UserDefaultsError(UserDefaultsError::Unreadable{path, error});
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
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

std::string defaultUserDefaultsPath() {
    std::string base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : "") + "/.config";
    }
    return base + "/" + std::string(kBundleIdentifier) + "/defaults.json";
}

UserDefaultsError::UserDefaultsError(Case c)
    : std::runtime_error("could not read the user defaults at " + std::get<Unreadable>(c).path + ": " +
                         std::strerror(std::get<Unreadable>(c).error)),
      case_(std::move(c)) {}

FileUserDefaults::FileUserDefaults(FileUserDefaultsOptions options)
    : path_(std::move(options.path)),
      debounce_(options.debounce),
      writer_(options.writer ? std::move(options.writer) : writeDefaultsFile),
      queue_("corvane.defaults", QoSClass::utility) {
    const std::optional<std::string> content = readWholeFile(path_);
    if (!content) return;
    nlohmann::json document = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (!document.is_discarded() && document.is_object()) {
        table_.load(document);
        return;
    }
    // Keep the unreadable file for the user rather than overwrite it with an empty store.
    std::string aside = path_ + ".corrupt-" + utcStamp();
    for (int attempt = 1; std::filesystem::exists(aside); ++attempt) {
        aside = path_ + ".corrupt-" + utcStamp() + "-" + std::to_string(attempt);
    }
    if (::rename(path_.c_str(), aside.c_str()) == 0) {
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
        writer_(path_, content);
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
