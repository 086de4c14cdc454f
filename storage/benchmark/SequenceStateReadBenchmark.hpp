// Times fetching state as many small reads scattered over 64 KiB slots against one large
// contiguous read, on the storage that holds a directory. No byte is read twice in a run, the
// descriptor bypasses the page cache where the reads allow it, and the small reads run on
// queue-depth dedicated threads.
#pragma once

#include "storage/environment/EnvironmentReport.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::SequenceStateReadBenchmark {

inline constexpr std::int64_t slotBytes = 65536;
inline constexpr const char* fileName = "corvane-sequence-state-read.bin";
inline constexpr std::int64_t generationChunkBytes = 4 * 1024 * 1024;

struct Configuration {
    std::string directory;
    std::uint64_t fileBytes;
    std::int64_t smallReadBytes;
    std::int64_t smallReads;
    std::int64_t largeReadBytes;
    std::int64_t rounds;
    std::int64_t queueDepth;
    std::uint64_t seed;

    bool operator==(const Configuration&) const = default;
    // Throws StorageCoreError (invalidArgument) with one of the two rule messages.
    void validate() const;
};

struct RoundPlan {
    std::vector<std::uint64_t> smallOffsets;
    std::uint64_t largeOffset = 0;
    bool smallFirst = true;
    bool operator==(const RoundPlan&) const = default;
};

struct Round {
    std::int64_t index = 0;
    bool smallFirst = true;
    double smallSeconds = 0;
    double largeSeconds = 0;
    std::uint64_t smallBytesRead = 0;
    std::uint64_t largeBytesRead = 0;
    bool operator==(const Round&) const = default;
};

struct Result {
    Configuration configuration;
    std::string gitRevision;
    bool fileGenerated = false;
    std::optional<double> generationSeconds;
    bool cacheAtRisk = false;
    std::vector<Round> rounds;
    double smallMedianSeconds = 0;
    double largeMedianSeconds = 0;
    double smallOverLarge = 0;
    EnvironmentReport environment;
    // How the reads reached the file: "O_DIRECT" when they bypassed the page cache, else
    // "POSIX_FADV_DONTNEED" (read through the cache, pages dropped afterwards).
    std::string cacheRoute;
    // Small-read threads that ran each phase together (the queue depth achieved).
    std::int64_t achievedQueueDepth = 0;
    bool operator==(const Result&) const = default;
};

std::string filePath(const Configuration& configuration);
std::vector<RoundPlan> plan(const Configuration& configuration);
Result run(const Configuration& configuration);
double median(std::vector<double> seconds);

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Configuration, directory, fileBytes, smallReadBytes, smallReads, largeReadBytes,
                                   rounds, queueDepth, seed)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RoundPlan, smallOffsets, largeOffset, smallFirst)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Round, index, smallFirst, smallSeconds, largeSeconds, smallBytesRead, largeBytesRead)
void to_json(nlohmann::json& json, const Result& value);
void from_json(const nlohmann::json& json, Result& value);

}  // namespace corvane::SequenceStateReadBenchmark
