/*
 * Turns the platform's FileError into a StorageCoreError while a replacement is opened and
 * committed, so callers handle one error type and see the target path, not the temporary one.
 */
#include "storage/containers/ReplacementFile.hpp"

#include <cerrno>

#include "platform/files/FileError.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::containers {

namespace {

// An error that carries no number is reported as EIO.
int errorNumberOf(const FileError& error) { return error.errorNumber().value_or(EIO); }

}  // namespace

ReplacementFile::ReplacementFile(std::string target) : target_(std::move(target)) {
    try {
        replacement_.emplace(target_, 0644);
    } catch (const FileError& error) {
        throw StorageCoreError::posix("open", target_, errorNumberOf(error));
    }
}

void ReplacementFile::commit() {
    try {
        replacement_->commit();
    } catch (const FileError& error) {
        // Only a SystemCall reason names its operation; a failure with another reason is reported
        // as "rename".
        const auto* call = std::get_if<FileError::SystemCall>(&error.reason());
        const std::string operation = call != nullptr ? call->operation : "rename";
        // Failures of the file name the target; a failure to flush the folder names the folder.
        const std::string path = error.path() == replacement_->temporaryPath() ? target_ : error.path();
        throw StorageCoreError::posix(operation, path, errorNumberOf(error));
    }
}

}  // namespace corvane::containers
