/*
 * Turns a failed system call or a named problem into an exception whose message is built once, at
 * construction. fromErrno and named wrap their arguments in the two forms of Reason, and describe
 * and the query methods branch on which form is held.
 */
#include "platform/files/FileError.hpp"

#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

// strerror_r comes in two shapes: GNU (returns the text) and XSI (fills the buffer).
[[maybe_unused]] const char* pickText(const char* result, const char*) { return result; }
// The return type of strerror_r selects the overload at compile time. A nonzero XSI result becomes
// null, so that systemErrorText writes its own text.
[[maybe_unused]] const char* pickText(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }

const char* kindText(FileError::Kind kind) {
    switch (kind) {
        case FileError::Kind::noSuchFile:
            return "no such file";
        case FileError::Kind::readUnknown:
            return "the file could not be read";
        case FileError::Kind::writeUnknown:
            return "the file could not be written";
        case FileError::Kind::notAFolder:
            return "not a folder";
        case FileError::Kind::symbolicLink:
            return "a symbolic link, which is not followed";
        case FileError::Kind::notARegularFile:
            return "not a regular file";
        case FileError::Kind::tooLarge:
            return "the file is too large";
    }
    return "file error";
}

}  // namespace

std::string systemErrorText(int errorNumber) {
    char buffer[256] = {};
    const char* text = pickText(strerror_r(errorNumber, buffer, sizeof buffer), buffer);
    // Covers numbers that yield no text: a null or empty result for 9999 gives "Unknown error
    // 9999".
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(errorNumber);
    return text;
}

// The base class is initialized before the members, so describe reads reason and path before they
// are moved from.
FileError::FileError(Reason reason, std::string path)
    : std::runtime_error(describe(reason, path)), reason_(std::move(reason)), path_(std::move(path)) {}

FileError FileError::fromErrno(std::string operation, std::string path, int errorNumber) {
    return FileError(SystemCall{std::move(operation), errorNumber}, std::move(path));
}

FileError FileError::named(Kind kind, std::string path, std::string detail) {
    return FileError(Named{kind, std::move(detail)}, std::move(path));
}

std::optional<FileError::Kind> FileError::kind() const noexcept {
    if (const auto* named = std::get_if<Named>(&reason_)) return named->kind;
    return std::nullopt;
}

// Absent for a named problem, which is why the folder code falls back to EIO.
std::optional<int> FileError::errorNumber() const noexcept {
    if (const auto* call = std::get_if<SystemCall>(&reason_)) return call->errorNumber;
    return std::nullopt;
}

// Both forms can mean a missing file: ENOENT from a call, or the kind noSuchFile.
bool FileError::isNoSuchFile() const noexcept {
    if (const auto* call = std::get_if<SystemCall>(&reason_)) return call->errorNumber == ENOENT;
    return std::get<Named>(reason_).kind == Kind::noSuchFile;
}

// A call that failed with 2 gives "open failed for 'a': ", the system's text and " (errno 2)". A
// named problem gives "not a folder: 'a'", followed by the detail in parentheses unless it is
// empty.
std::string FileError::describe(const Reason& reason, const std::string& path) {
    if (const auto* call = std::get_if<SystemCall>(&reason)) {
        return call->operation + " failed for '" + path + "': " + systemErrorText(call->errorNumber) + " (errno " +
               std::to_string(call->errorNumber) + ")";
    }
    const Named& named = std::get<Named>(reason);
    std::string text = std::string(kindText(named.kind)) + ": '" + path + "'";
    if (!named.detail.empty()) text += " (" + named.detail + ")";
    return text;
}

}  // namespace corvane
