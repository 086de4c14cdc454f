// A read spot test of a storage location: the largest files under it are read front to back in
// large uncached reads up to a byte budget, then in large blocks at pseudo-random 4 KiB-aligned
// offsets, timing only the read calls. Nothing is ever written to the location. Reads bypass the
// page cache through O_DIRECT where the filesystem allows it (request lengths are rounded up to the
// direct-I/O alignment and the bytes counted are capped at the request); `cacheBypassed` says
// whether every read actually did.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct SpotTestTarget {
    std::string path;
    std::uint64_t sizeBytes = 0;

    bool operator==(const SpotTestTarget&) const = default;
    static SpotTestTarget decode(const StrictReader& reader);
};

struct ReadSpotProgress {
    enum class Phase { choosingTargets, sequential, scattered };
    Phase phase = Phase::choosingTargets;
    std::uint64_t bytesRead = 0;
    std::uint64_t plannedBytes = 0;

    double fraction() const;
    bool operator==(const ReadSpotProgress&) const = default;
};

std::string_view rawValue(ReadSpotProgress::Phase phase);

class ReadSpotRefusal : public std::runtime_error {
public:
    struct LocationUnreadable {
        std::string path;
        std::string reason;
        bool operator==(const LocationUnreadable&) const = default;
    };
    struct NoTargets {
        std::string path;
        std::uint64_t largestFileBytes = 0;
        std::uint64_t minimumTargetBytes = 0;
        bool operator==(const NoTargets&) const = default;
    };
    struct OpenFailed {
        std::string path;
        std::int32_t code = 0;
        bool operator==(const OpenFailed&) const = default;
    };
    struct ReadFailed {
        std::string path;
        std::int32_t code = 0;
        bool operator==(const ReadFailed&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    // A chosen target that is no longer a regular file when opened (swapped for a pipe or device).
    struct NotRegularFile {
        std::string path;
        bool operator==(const NotRegularFile&) const = default;
    };
    using Case = std::variant<LocationUnreadable, NoTargets, OpenFailed, ReadFailed, Cancelled, NotRegularFile>;

    explicit ReadSpotRefusal(Case value);
    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const ReadSpotRefusal& other) const { return case_ == other.case_; }

private:
    Case case_;
};

struct ReadSpotResult {
    std::string locationPath;
    std::vector<SpotTestTarget> targets;
    std::uint64_t sequentialBytesRead = 0;
    double sequentialSeconds = 0;
    std::uint64_t scatteredBytesRead = 0;
    double scatteredSeconds = 0;
    std::int64_t scatteredReadCount = 0;
    std::int64_t scatteredReadBytes = 0;
    std::int64_t shortReadCount = 0;
    bool cacheBypassed = true;
    SystemTime startedAt;
    double durationSeconds = 0;

    std::uint64_t totalBytesRead() const noexcept { return sequentialBytesRead + scatteredBytesRead; }
    double sequentialBytesPerSecond() const;
    double scatteredBytesPerSecond() const;

    bool operator==(const ReadSpotResult&) const = default;
    static ReadSpotResult decode(const StrictReader& reader);
};

// "startedAt" in whole-second ISO-8601 text.
void to_json(nlohmann::json& json, const SpotTestTarget& value);
void to_json(nlohmann::json& json, const ReadSpotResult& value);

class ReadSpotTest {
public:
    struct Configuration {
        std::uint64_t sequentialBytes = 0;
        std::int64_t sequentialReadBytes = 1;
        std::int64_t scatteredReadCount = 0;
        std::int64_t scatteredReadBytes = 1;
        std::uint64_t minimumTargetBytes = 0;
        std::int64_t maximumTargets = 0;
        std::uint64_t seed = 0;

        static const Configuration standard;
        static const Configuration quick;

        // Wraps on overflow.
        std::uint64_t plannedBytes() const noexcept;
        bool operator==(const Configuration&) const = default;
        static Configuration decode(const StrictReader& reader);
    };

    using IsCancelled = std::function<bool()>;
    using Progress = std::function<void(const ReadSpotProgress&)>;

    explicit ReadSpotTest(Configuration configuration) : configuration_(configuration) {}
    const Configuration& configuration() const noexcept { return configuration_; }

    // Blocks for the whole test. Throws ReadSpotRefusal, or the buffer's allocation error. Targets
    // below a folder are opened again below it (no link followed, not across another mount),
    // without waiting on a pipe, and read only when still regular files (else notRegularFile).
    ReadSpotResult run(const std::string& location, const IsCancelled& isCancelled, const Progress& progress) const;
    // Throws locationUnreadable or noTargets. A folder is walked below its own descriptor: links
    // and other mounts (bind mounts) are passed over, hidden entries skipped, and an entry that
    // cannot be examined or listed is passed over without ending the walk; when nothing was found
    // and something could not be read, the refusal is locationUnreadable naming that entry.
    std::vector<SpotTestTarget> chooseTargets(const std::string& location) const;

private:
    Configuration configuration_;
};

void to_json(nlohmann::json& json, const ReadSpotTest::Configuration& value);

// SplitMix64: each draw adds the golden-ratio increment and mixes the state.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() noexcept;

private:
    std::uint64_t state;
};

}  // namespace corvane
