// The error value of file operations: either a system error number or a named kind, always with
// the path it concerns, and the operating system's text for an error number.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

// The operating system's message for an error number (thread-safe strerror).
std::string systemErrorText(int errorNumber);

class FileError : public std::runtime_error {
public:
    // Failures that have no single error number behind them.
    enum class Kind {
        noSuchFile,       // the file does not exist
        readUnknown,      // reading failed for a reason without a better name
        writeUnknown,     // writing failed for a reason without a better name
        notAFolder,       // a folder was expected at the path
        symbolicLink,     // the path names a symbolic link where the reader does not follow one
        notARegularFile,  // a folder, device, FIFO or socket where a regular file was expected
        tooLarge,         // the file holds more bytes than its reader's cap
    };

    // A failure of a system call: its name (such as "open") and the error number.
    struct SystemCall {
        std::string operation;
        int errorNumber = 0;
        bool operator==(const SystemCall&) const = default;
    };
    struct Named {
        Kind kind = Kind::readUnknown;
        std::string detail;  // the rule that refused the file, in words; may be empty
        bool operator==(const Named&) const = default;
    };
    using Reason = std::variant<SystemCall, Named>;

    FileError(Reason reason, std::string path);

    static FileError fromErrno(std::string operation, std::string path, int errorNumber);
    static FileError named(Kind kind, std::string path, std::string detail = {});

    const Reason& reason() const noexcept { return reason_; }
    const std::string& path() const noexcept { return path_; }
    // The error number of a failed system call; absent for named kinds.
    std::optional<int> errorNumber() const noexcept;
    // The named kind; absent for failed system calls.
    std::optional<Kind> kind() const noexcept;
    // True when the file was missing: ENOENT or the noSuchFile kind.
    bool isNoSuchFile() const noexcept;

    bool operator==(const FileError& other) const { return reason_ == other.reason_ && path_ == other.path_; }

    static std::string describe(const Reason& reason, const std::string& path);

private:
    Reason reason_;
    std::string path_;
};

}  // namespace corvane
