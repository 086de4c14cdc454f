#include "platform/files/FileError.hpp"

#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

// strerror_r comes in two shapes: GNU (returns the text) and XSI (fills the buffer).
[[maybe_unused]] const char* pickText(const char* result, const char*) { return result; }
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
    }
    return "file error";
}

}  // namespace

std::string systemErrorText(int errorNumber) {
    char buffer[256] = {};
    const char* text = pickText(strerror_r(errorNumber, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(errorNumber);
    return text;
}

FileError::FileError(Reason reason, std::string path)
    : std::runtime_error(describe(reason, path)), reason_(std::move(reason)), path_(std::move(path)) {}

FileError FileError::fromErrno(std::string operation, std::string path, int errorNumber) {
    return FileError(SystemCall{std::move(operation), errorNumber}, std::move(path));
}

FileError FileError::named(Kind kind, std::string path) { return FileError(Named{kind}, std::move(path)); }

std::optional<int> FileError::errorNumber() const noexcept {
    if (const auto* call = std::get_if<SystemCall>(&reason_)) return call->errorNumber;
    return std::nullopt;
}

bool FileError::isNoSuchFile() const noexcept {
    if (const auto* call = std::get_if<SystemCall>(&reason_)) return call->errorNumber == ENOENT;
    return std::get<Named>(reason_).kind == Kind::noSuchFile;
}

std::string FileError::describe(const Reason& reason, const std::string& path) {
    if (const auto* call = std::get_if<SystemCall>(&reason)) {
        return call->operation + " failed for '" + path + "': " + systemErrorText(call->errorNumber) + " (errno " +
               std::to_string(call->errorNumber) + ")";
    }
    return std::string(kindText(std::get<Named>(reason).kind)) + ": '" + path + "'";
}

}  // namespace corvane
