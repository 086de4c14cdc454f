// The error of every storage operation, with complete description texts that callers show unchanged.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class StorageCoreError : public std::runtime_error {
public:
    // "invalid argument: <message>"
    struct InvalidArgument {
        std::string message;
        bool operator==(const InvalidArgument&) const = default;
    };
    // "<operation> failed for '<path>': <strerror text> (errno <n>)"
    struct Posix {
        std::string operation;
        std::string path;
        std::int32_t errorNumber = 0;
        bool operator==(const Posix&) const = default;
    };
    // "<operation> of '<path>' at offset <offset> returned <actual> of <expected> bytes"
    struct ShortTransfer {
        std::string operation;
        std::string path;
        std::uint64_t offset = 0;
        std::int64_t expected = 0;
        std::int64_t actual = 0;
        bool operator==(const ShortTransfer&) const = default;
    };
    // "environment unavailable: <message>"
    struct EnvironmentUnavailable {
        std::string message;
        bool operator==(const EnvironmentUnavailable&) const = default;
    };
    using Case = std::variant<InvalidArgument, Posix, ShortTransfer, EnvironmentUnavailable>;

    explicit StorageCoreError(Case errorCase);

    static StorageCoreError invalidArgument(std::string message);
    static StorageCoreError posix(std::string operation, std::string path, std::int32_t errorNumber);
    static StorageCoreError shortTransfer(std::string operation, std::string path, std::uint64_t offset,
                                          std::int64_t expected, std::int64_t actual);
    static StorageCoreError environmentUnavailable(std::string message);

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const StorageCoreError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& errorCase);

private:
    Case case_;
};

}  // namespace corvane
