// The settings of one download job (chunk size, concurrency, checks, free-space headroom) and
// its retry rules, with their defaults, validation, retry delays and JSON form.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct FreeSpace;

struct RetryPolicy {
    std::int64_t maximumAttempts = 5;
    double initialBackoff = 1.0;
    double backoffMultiplier = 2.0;
    double maximumBackoff = 60.0;

    // Seconds to wait before attempt `attempt` (1 for the first): 0 for the first, then
    // initialBackoff x backoffMultiplier^(attempt - 2), capped at maximumBackoff (and
    // maximumBackoff when the power is not finite).
    double retryDelay(std::int64_t attempt) const;

    bool operator==(const RetryPolicy&) const = default;

    static RetryPolicy decode(const StrictReader& reader);
};

// A closed range of accepted values.
template <typename T>
struct ClosedRange {
    T lowerBound;
    T upperBound;
    constexpr bool contains(T value) const noexcept { return value >= lowerBound && value <= upperBound; }
};

struct DownloadOptions {
    static constexpr ClosedRange<std::uint64_t> allowedChunkBytes{1'048'576, 1'073'741'824};
    static constexpr ClosedRange<std::int64_t> allowedConcurrentFiles{1, 16};
    static constexpr std::uint64_t standardHeadroomBytes = 8'589'934'592;

    std::uint64_t chunkBytes = 67'108'864;
    std::int64_t maximumConcurrentFiles = 4;
    std::int64_t maximumConcurrentChunksPerFile = 1;
    bool verifyAfterEachFile = true;
    bool allowMetered = false;
    bool requireExternalPower = false;
    std::optional<std::uint64_t> freeSpaceHeadroomOverrideBytes;
    RetryPolicy retry;

    // The override when present, else 8 GiB, whatever the volume.
    std::uint64_t freeSpaceHeadroomBytes(const FreeSpace& volume) const;

    bool operator==(const DownloadOptions&) const = default;

    // Reads without validating; "freeSpaceHeadroomOverrideBytes" may be missing or null.
    static DownloadOptions decode(const StrictReader& reader);
};

// Throw DownloadError invalidOption for the first broken rule; return the value otherwise.
RetryPolicy validateRetryPolicy(const RetryPolicy& policy);
DownloadOptions validateDownloadOptions(const DownloadOptions& options);

void to_json(nlohmann::json& json, const RetryPolicy& value);
// Doubles must be finite (JSONEncodingError otherwise); the override only when present.
void to_json(nlohmann::json& json, const DownloadOptions& value);

}  // namespace corvane
