/*
 * Builds the storage core's exceptions from structured cases. Each factory packs its arguments
 * into one case, and the constructor renders that case as the what() text and also keeps it, so
 * the details remain available as data.
 */
#include "storage/core/StorageCoreError.hpp"

#include "platform/files/FileError.hpp"
#include "platform/types/Overloaded.hpp"

namespace corvane {

// The base class is initialised before the member, so the text is made while the case is still
// whole; only then is it moved away.
StorageCoreError::StorageCoreError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

StorageCoreError StorageCoreError::invalidArgument(std::string message) {
    return StorageCoreError(InvalidArgument{std::move(message)});
}

// errno is not read here: the caller passes the number, and can save it before a cleanup that
// might change it, as the arena does after a failed mprotect.
StorageCoreError StorageCoreError::posix(std::string operation, std::string path, std::int32_t errorNumber) {
    return StorageCoreError(Posix{std::move(operation), std::move(path), errorNumber});
}

StorageCoreError StorageCoreError::shortTransfer(std::string operation, std::string path, std::uint64_t offset,
                                                 std::int64_t expected, std::int64_t actual) {
    return StorageCoreError(ShortTransfer{std::move(operation), std::move(path), offset, expected, actual});
}

StorageCoreError StorageCoreError::environmentUnavailable(std::string message) {
    return StorageCoreError(EnvironmentUnavailable{std::move(message)});
}

std::string StorageCoreError::describe(const Case& errorCase) {
    // std::visit needs a handler for every alternative, so a new case without one here does not
    // compile. All handlers must return the same type, here std::string.
    return std::visit(Overloaded{
                          [](const InvalidArgument& e) { return "invalid argument: " + e.message; },
                          [](const Posix& e) {
                              return e.operation + " failed for '" + e.path + "': " + systemErrorText(e.errorNumber) +
                                     " (errno " + std::to_string(e.errorNumber) + ")";
                          },
                          [](const ShortTransfer& e) {
                              // The actual count is printed before the expected one, the reverse
                              // of the factory's argument order: expected 1024 and actual 512 read
                              // "returned 512 of 1024 bytes".
                              return e.operation + " of '" + e.path + "' at offset " + std::to_string(e.offset) +
                                     " returned " + std::to_string(e.actual) + " of " + std::to_string(e.expected) +
                                     " bytes";
                          },
                          [](const EnvironmentUnavailable& e) { return "environment unavailable: " + e.message; },
                      },
                      errorCase);
}

}  // namespace corvane
