// What one storage read benchmark run is told to do: the option enumerations, the
// configuration record with its limits and validation messages, the note that travels with a
// cache mode, and the description of the worker model a configuration implies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class AccessPattern { random, sequential };
enum class IOMode { pread, dispatchio };
enum class DispatchIOChannelMode { one, perSlot };
enum class CacheMode { pageCache, noCache };

std::string_view rawValue(AccessPattern value);
std::string_view rawValue(IOMode value);
std::string_view rawValue(DispatchIOChannelMode value);
std::string_view rawValue(CacheMode value);
std::optional<AccessPattern> accessPatternFromRaw(std::string_view raw);
std::optional<IOMode> ioModeFromRaw(std::string_view raw);
std::optional<DispatchIOChannelMode> dispatchIOChannelModeFromRaw(std::string_view raw);
std::optional<CacheMode> cacheModeFromRaw(std::string_view raw);

// The explanation that travels with every result of the cache mode.
std::string_view cacheModeNote(CacheMode mode);

struct BenchmarkConfiguration {
    static constexpr std::int64_t maximumReadSizeBytes = 1073741824;
    static constexpr std::int64_t maximumQueueDepth = 1024;
    static constexpr double maximumDurationSeconds = 86400;

    std::string path;
    std::int64_t readSizeBytes;
    std::int64_t queueDepth;
    double durationSeconds;
    double warmupSeconds;
    AccessPattern pattern;
    IOMode mode;
    DispatchIOChannelMode dispatchIOChannels;
    bool disableCache;
    std::uint64_t seed;
    bool verify;
    std::int64_t verifySampleInterval;
    // Further files the reads spread over together with `path`, each drawn in proportion to the
    // whole reads it holds (empty: `path` alone).
    std::vector<std::string> morePaths{};

    bool operator==(const BenchmarkConfiguration&) const = default;

    // Uncached random reads of one file at `readSizeBytes` and `queueDepth`, unverified: the
    // configuration the read anchors and the queue-depth probe measure with.
    static BenchmarkConfiguration uncachedRandomReads(std::string path, std::int64_t readSizeBytes,
                                                      std::int64_t queueDepth, double durationSeconds,
                                                      double warmupSeconds, IOMode mode);

    // `path` and then `morePaths`.
    std::vector<std::string> paths() const;

    // Throws StorageCoreError (invalidArgument) with the first rule that fails.
    void validate() const;
    // validate(), then refuses a file (for several files: the largest) in which no whole read fits.
    void validateForFile(std::uint64_t fileSizeBytes) const;
    // The cache mode the configuration asks for.
    CacheMode requestedCacheMode() const { return disableCache ? CacheMode::noCache : CacheMode::pageCache; }
};

namespace StorageBenchmark {
// One line describing the worker model, as the result stores it.
std::string describeWorkers(const BenchmarkConfiguration& configuration);
}  // namespace StorageBenchmark

}  // namespace corvane
