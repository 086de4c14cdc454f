/*
 * Turns benchmark options to and from their text names, checks them before a run and describes the
 * chosen setup in words. The checks throw an invalid-argument error at the first bad value, with a
 * message that mostly names the command-line option. The check against a file's size builds on the
 * general one. A ready-made configuration for random reads is also built here, without being
 * checked.
 */
#include "storage/benchmark/BenchmarkConfiguration.hpp"

#include "platform/text/NumberText.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/StorageCoreError.hpp"

#include <cmath>

namespace corvane {

// Each of these four tests one enumerator and gives the other text for anything else, so a newly
// added enumerator would silently take the second name. The texts must stay equal to those in the
// parsers below, or a written value could not be read back.
std::string_view rawValue(AccessPattern value) { return value == AccessPattern::random ? "random" : "sequential"; }
std::string_view rawValue(IOMode value) { return value == IOMode::pread ? "pread" : "dispatchio"; }
std::string_view rawValue(DispatchIOChannelMode value) {
    return value == DispatchIOChannelMode::one ? "one" : "per-slot";
}
std::string_view rawValue(CacheMode value) { return value == CacheMode::pageCache ? "page_cache" : "f_nocache"; }

// The match is exact, including letter case: "random" is accepted, while "Random" or an empty text
// gives no value. The other three parsers work the same way.
std::optional<AccessPattern> accessPatternFromRaw(std::string_view raw) {
    if (raw == "random") return AccessPattern::random;
    if (raw == "sequential") return AccessPattern::sequential;
    return std::nullopt;
}
std::optional<IOMode> ioModeFromRaw(std::string_view raw) {
    if (raw == "pread") return IOMode::pread;
    if (raw == "dispatchio") return IOMode::dispatchio;
    return std::nullopt;
}
std::optional<DispatchIOChannelMode> dispatchIOChannelModeFromRaw(std::string_view raw) {
    if (raw == "one") return DispatchIOChannelMode::one;
    if (raw == "per-slot") return DispatchIOChannelMode::perSlot;
    return std::nullopt;
}
std::optional<CacheMode> cacheModeFromRaw(std::string_view raw) {
    if (raw == "page_cache") return CacheMode::pageCache;
    if (raw == "f_nocache") return CacheMode::noCache;
    return std::nullopt;
}

std::string_view cacheModeNote(CacheMode mode) {
    if (mode == CacheMode::noCache)
        return "F_NOCACHE was set on the descriptor, so reads bypass the page cache. This is not the same as a "
               "cold cache: a genuinely cold measurement additionally requires a freshly written file or a "
               "remounted volume, and the drive's own cache is still in play.";
    return "Reads go through the unified page cache. A file that fits in RAM will be served from memory after "
           "the first pass, so repeated runs measure memory bandwidth rather than storage.";
}

void BenchmarkConfiguration::validate() const {
    // Throws, so a check below can rely on the ones before it. The casts to unsigned in the
    // messages, for example, see positive sizes because smaller ones were refused first.
    auto refuse = [](std::string message) { throw StorageCoreError::invalidArgument(std::move(message)); };
    if (path.empty()) refuse("--path is required");
    if (readSizeBytes < 1) refuse("--read-size must be greater than zero");
    if (readSizeBytes > maximumReadSizeBytes)
        refuse("--read-size of " + formatByteCount(static_cast<std::uint64_t>(readSizeBytes)) + " exceeds the " +
               formatByteCount(maximumReadSizeBytes) + " limit");
    if (queueDepth < 1) refuse("--queue-depth must be at least 1");
    if (queueDepth > maximumQueueDepth)
        refuse("--queue-depth of " + std::to_string(queueDepth) + " exceeds the limit of " +
               std::to_string(maximumQueueDepth));
    // Written as a negated comparison so that NaN is refused as well, since every comparison with
    // NaN is false. Infinity passes that half and is caught by the finiteness test.
    if (!(durationSeconds > 0) || !std::isfinite(durationSeconds)) refuse("--duration must be greater than zero");
    if (durationSeconds > maximumDurationSeconds)
        refuse("--duration of " + shortestText(durationSeconds) + " s exceeds the 24 hour limit");
    // Zero is allowed here, unlike for the duration, and means a run without warm-up.
    if (!std::isfinite(warmupSeconds) || warmupSeconds < 0) refuse("--warmup must not be negative");
    if (verifySampleInterval < 1) refuse("--verify-sample-interval must be at least 1");
    for (const std::string& more : morePaths) {
        if (more.empty()) refuse("every file of a read span needs a path");
    }
}

// The main path comes first and the others keep their order; duplicates are not removed.
std::vector<std::string> BenchmarkConfiguration::paths() const {
    std::vector<std::string> all{path};
    all.insert(all.end(), morePaths.begin(), morePaths.end());
    return all;
}

void BenchmarkConfiguration::validateForFile(std::uint64_t fileSizeBytes) const {
    // Must run first: the cast below would turn a read size of -1 into a huge number and blame the
    // file's size instead. A 4096-byte file passes with a read size of 4096, while a 1000-byte
    // file is refused.
    validate();
    if (fileSizeBytes < static_cast<std::uint64_t>(readSizeBytes))
        throw StorageCoreError::invalidArgument(
            "file is " + formatByteCount(fileSizeBytes) + " but --read-size is " +
            formatByteCount(static_cast<std::uint64_t>(readSizeBytes)) +
            ": no complete block fits. Generate a larger file or reduce --read-size.");
}

std::string StorageBenchmark::describeWorkers(const BenchmarkConfiguration& configuration) {
    const std::string n = std::to_string(configuration.queueDepth);
    // The mode is tested before the channel setting, because blocking reads make no use of
    // channels.
    if (configuration.mode == IOMode::pread) return n + " threads issuing blocking pread on a shared descriptor";
    if (configuration.dispatchIOChannels == DispatchIOChannelMode::one)
        return "one DispatchIO random-access channel, " + n + " reads in flight";
    return n + " DispatchIO random-access channels on duplicated descriptors, one read in flight each";
}

BenchmarkConfiguration BenchmarkConfiguration::uncachedRandomReads(std::string path, std::int64_t readSizeBytes,
                                                                   std::int64_t queueDepth, double durationSeconds,
                                                                   double warmupSeconds, IOMode mode) {
    // The values are matched to the fields by position, so their order must follow the struct's
    // declaration. Swapping neighbours of the same type, such as the two durations, would still
    // compile and change the run without warning.
    return BenchmarkConfiguration{std::move(path),
                                  readSizeBytes,
                                  queueDepth,
                                  durationSeconds,
                                  warmupSeconds,
                                  AccessPattern::random,
                                  mode,
                                  DispatchIOChannelMode::one,
                                  true,
                                  0x5EED,
                                  false,
                                  64};
}

}  // namespace corvane
