// The error of the read pipeline: one exception carrying one case, its what() the text callers
// show unchanged. Every consumer waiting on a failed or cancelled read gets an exception of its own
// built from the read's case.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class ReadPipelineError : public std::runtime_error {
public:
    // "read cancelled: <reason>"
    struct Cancelled {
        std::string reason;
        bool operator==(const Cancelled&) const = default;
    };
    // "<operation> of '<path>' at offset <offset> (<length> bytes) failed: <strerror> (errno <n>)"
    struct ReadFailed {
        std::string operation;
        std::string path;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::int32_t errorNumber = 0;
        bool operator==(const ReadFailed&) const = default;
    };
    // "read of '<path>' at offset <offset> returned <actual> of <expected> bytes"
    struct ShortRead {
        std::string path;
        std::uint64_t offset = 0;
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
        bool operator==(const ShortRead&) const = default;
    };
    // "decoding <length> bytes at offset <offset> of '<path>' failed: <underlying>"
    struct DecodeFailed {
        std::string path;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::string underlying;
        bool operator==(const DecodeFailed&) const = default;
    };
    // "a read of <length> bytes at offset <offset> of '<path>' (<fileBytes> bytes) is refused: <reason>"
    struct InvalidRequest {
        std::string path;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::uint64_t fileBytes = 0;
        std::string reason;
        bool operator==(const InvalidRequest&) const = default;
    };
    // "a read of <length> bytes cannot fit the read arena of <arenaBytes> bytes"
    struct ArenaTooSmall {
        std::uint64_t length = 0;
        std::uint64_t arenaBytes = 0;
        bool operator==(const ArenaTooSmall&) const = default;
    };
    // "a read waited <seconds> s for room in the read arena (<heldBytes> of <arenaBytes> bytes held
    // by its consumers)"
    struct TimedOut {
        double seconds = 0;
        std::uint64_t heldBytes = 0;
        std::uint64_t arenaBytes = 0;
        bool operator==(const TimedOut&) const = default;
    };
    // The file's check refused it at a read (the file is not the one registered any more): the
    // check's own words, which name the file ("'<path>' is no longer the file opened" without them).
    struct FileRefused {
        std::string path;
        std::string reason;
        bool operator==(const FileRefused&) const = default;
    };
    // "read pipeline configuration: <message>"
    struct Configuration {
        std::string message;
        bool operator==(const Configuration&) const = default;
    };

    using Case = std::variant<Cancelled, ReadFailed, ShortRead, DecodeFailed, InvalidRequest, ArenaTooSmall, TimedOut,
                              FileRefused, Configuration>;

    explicit ReadPipelineError(Case value);

    static ReadPipelineError cancelled(std::string reason) { return ReadPipelineError(Cancelled{std::move(reason)}); }
    static ReadPipelineError configuration(std::string message) {
        return ReadPipelineError(Configuration{std::move(message)});
    }

    const Case& value() const noexcept { return value_; }
    template <typename T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }
    friend bool operator==(const ReadPipelineError& a, const ReadPipelineError& b) { return a.value_ == b.value_; }

    static std::string describe(const Case& value);

private:
    Case value_;
};

}  // namespace corvane
