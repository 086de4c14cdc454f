// The one error type of the download service: every refusal and failure of options, plans,
// preflight, free space, transfers and job operations, with its text and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "hub/errors/FileMismatch.hpp"
#include "hub/jobs/DownloadJobID.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

// Carries one Case from the variant below, plus the text held by std::runtime_error, so generic
// handlers can catch it as std::exception while callers inspect the exact case. Each case is a
// plain struct with memberwise equality. Code that needs to tell failures apart should look at
// errorCase() or kind(), not parse the text.
class DownloadError : public std::runtime_error {
public:
    // As the first alternative of Case, this is what a default-constructed Case holds.
    struct InvalidOption {
        std::string name;
        std::string value;
        std::string allowed;
        bool operator==(const InvalidOption&) const = default;
    };
    struct DestinationNotWritable {
        std::string path;
        std::string reason;
        bool operator==(const DestinationNotWritable&) const = default;
    };
    struct DestinationIsReadOnlyVolume {
        std::string path;
        bool operator==(const DestinationIsReadOnlyVolume&) const = default;
    };
    struct InsufficientFreeSpace {
        std::uint64_t needBytes = 0;
        std::uint64_t headroomBytes = 0;
        // Signed, unlike the two counts above. Comparing it directly with needBytes converts it to
        // unsigned, so -1 would become 2^64 - 1 and look like plenty of space.
        std::int64_t availableBytes = 0;
        std::optional<std::string> volume;
        bool operator==(const InsufficientFreeSpace&) const = default;
    };
    struct RevisionMoved {
        std::string expected;
        std::string served;
        std::string path;
        bool operator==(const RevisionMoved&) const = default;
    };
    struct RangeNotSupported {
        std::string path;
        bool operator==(const RangeNotSupported&) const = default;
    };
    struct SizeMismatchCase {
        SizeMismatch mismatch;
        bool operator==(const SizeMismatchCase&) const = default;
    };
    struct DigestMismatchCase {
        DigestMismatch mismatch;
        bool operator==(const DigestMismatchCase&) const = default;
    };
    struct DigestUnavailable {
        std::string path;
        bool operator==(const DigestUnavailable&) const = default;
    };
    struct Transport {
        std::int64_t status = 0;
        std::string path;
        std::int64_t attempt = 0;
        bool operator==(const Transport&) const = default;
    };
    struct Interrupted {
        std::string path;
        std::uint64_t atByte = 0;
        std::string underlying;
        bool operator==(const Interrupted&) const = default;
    };
    struct ScopeLost {
        std::string path;
        bool operator==(const ScopeLost&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    // This struct and the next two carry the same single member. Being separate types keeps them
    // apart in the variant: UnknownJob and JobNotPaused for the same job compare unequal.
    struct UnknownJob {
        DownloadJobID job;
        bool operator==(const UnknownJob&) const = default;
    };
    struct JobNotPaused {
        DownloadJobID job;
        bool operator==(const JobNotPaused&) const = default;
    };
    struct JobAlreadyRunning {
        DownloadJobID job;
        bool operator==(const JobAlreadyRunning&) const = default;
    };
    struct StatePersistenceFailed {
        DownloadJobID job;
        std::string reason;
        bool operator==(const StatePersistenceFailed&) const = default;
    };
    struct SpaceUnknown {
        std::string path;
        std::string reason;
        bool operator==(const SpaceUnknown&) const = default;
    };
    using Case = std::variant<InvalidOption, DestinationNotWritable, DestinationIsReadOnlyVolume, InsufficientFreeSpace,
                              RevisionMoved, RangeNotSupported, SizeMismatchCase, DigestMismatchCase, DigestUnavailable,
                              Transport, Interrupted, ScopeLost, Cancelled, UnknownJob, JobNotPaused, JobAlreadyRunning,
                              StatePersistenceFailed, SpaceUnknown>;

    // Explicit, so a bare case never turns into an error by itself. `throw Cancelled{}` would
    // throw the plain struct, which a handler for std::exception does not catch; wrap it in
    // DownloadError first.
    explicit DownloadError(Case c);

    // The reference points into this error, so copy the case if it must outlive the exception.
    const Case& errorCase() const noexcept { return case_; }
    // The raw name of the case ("invalidOption", ...), the tag of the JSON form.
    std::string_view kind() const noexcept;
    // Looks at the case alone; the what() text takes no part.
    bool operator==(const DownloadError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& c);

    // "kind" first, then exactly that kind's members; other members are ignored.
    static DownloadError decode(const StrictReader& reader);

private:
    Case case_;
};

// Must stay in namespace corvane, where nlohmann::json finds it by argument-dependent lookup.
// Reading goes through decode instead, since the class has no default constructor.
void to_json(nlohmann::json& json, const DownloadError& error);

}  // namespace corvane
