/*
 * Derives the report sections of a finished benchmark run from its raw totals and writes the whole
 * result as JSON or as aligned text. makeIOReport and makeCorrectnessReport turn counts into rates
 * and a verdict, which the result then carries. The two output functions format what is stored and
 * measure nothing themselves, so they show the same figures. The cache rule, which compares the
 * file size with physical memory, stands apart: the output functions read the stored
 * cacheConfoundedRisk flag and do not call the rule. Nothing here keeps state between calls.
 */
#include "storage/benchmark/BenchmarkResult.hpp"

#include "platform/text/NumberText.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

// An absent value becomes JSON null, so its key stays in the object and a reader can tell "not
// measured" from a measured zero. Both branches are spelled as nlohmann::json because the
// conditional operator needs one common type.
template <typename T>
nlohmann::json nullable(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Multiplies by riskFactor and pins the product at UINT64_MAX when it overflows. A wrapped product
// would be too small: 2^63 doubled wraps to 0, and then no file would count as at risk.
std::uint64_t saturatingDouble(std::uint64_t value) {
    std::uint64_t twice = 0;
    return __builtin_mul_overflow(value, CacheConfounding::riskFactor, &twice) ? UINT64_MAX : twice;
}

}  // namespace

// The comparison is strict: with 16 GiB of memory a file of 31 GiB is at risk, while one of
// exactly 32 GiB is not. A memory size of 0 gives no basis for a judgement and answers false.
bool CacheConfounding::isAtRisk(std::uint64_t fileSizeBytes, std::uint64_t physicalMemoryBytes) {
    if (physicalMemoryBytes == 0) return false;
    return fileSizeBytes < saturatingDouble(physicalMemoryBytes);
}

// Gives a single line without a final line feed, or nothing when isAtRisk sees no risk or the
// memory size is 0. `noCache` changes only the explanation and the advice at the end, not whether
// a warning is given.
std::optional<std::string> CacheConfounding::warning(std::uint64_t fileSizeBytes, std::uint64_t physicalMemoryBytes,
                                                     bool noCache) {
    if (physicalMemoryBytes == 0 || !isAtRisk(fileSizeBytes, physicalMemoryBytes)) return std::nullopt;
    std::string text =
        "warning: " + formatByteCount(fileSizeBytes) + " file, " + formatByteCount(physicalMemoryBytes) + " of memory";
    if (noCache)
        text +=
            " \u2014 F_NOCACHE stops these reads populating the cache but does not evict pages an earlier run "
            "left resident, so the result may still describe memory bandwidth. Regenerate the file or use a "
            "larger one.";
    else
        text +=
            " \u2014 this file fits in the page cache, so the result may describe memory bandwidth rather than "
            "storage. Use a larger file, a freshly generated one, or a just-mounted volume.";
    return text;
}

// Throughput is computed from the bytes that came back, not those requested, so short reads lower
// it while they still count fully towards iops. For example, 1,000 reads returning 4,096,000 bytes
// in 2 s give 2.048 MB/s, 1.953125 MiB/s and 500 IOPS.
IOReport makeIOReport(std::int64_t readCount, std::uint64_t bytesRequested, std::uint64_t bytesRead,
                      std::int64_t shortReadCount, std::int64_t errorCount, std::optional<std::string> firstError,
                      double wallSeconds) {
    IOReport io;
    io.readCount = readCount;
    io.bytesRequested = bytesRequested;
    io.bytesRead = bytesRead;
    io.shortReadCount = shortReadCount;
    io.errorCount = errorCount;
    io.firstError = std::move(firstError);
    io.wallSeconds = wallSeconds;
    // A zero, negative or NaN duration leaves the three rates at their default of 0, which keeps a
    // division by zero out of the report.
    if (wallSeconds > 0) {
        io.throughputMbPerSecond = static_cast<double>(bytesRead) / wallSeconds / 1'000'000.0;
        io.throughputMibPerSecond = static_cast<double>(bytesRead) / wallSeconds / 1'048'576.0;
        io.iops = static_cast<double>(readCount) / wallSeconds;
    }
    return io;
}

// The verdict covers more than content: with verification on, one short read or one read error
// gives "failed" even if the compared bytes all matched. With verification off the status is
// "not_checked" whatever the counts say, and CorrectnessReport::passed() accepts that status
// because it tests only for "failed".
CorrectnessReport makeCorrectnessReport(bool verify, std::int64_t verifiedReadCount, std::int64_t comparedBytes,
                                        std::int64_t mismatchedBytes, std::optional<std::uint64_t> firstMismatchOffset,
                                        std::int64_t shortReadCount, std::int64_t errorCount) {
    CorrectnessReport report;
    report.verifyEnabled = verify;
    report.verifiedReadCount = verifiedReadCount;
    report.verifiedBytes = comparedBytes;
    report.mismatchedBytes = mismatchedBytes;
    report.firstMismatchOffset = firstMismatchOffset;
    report.shortReadCount = shortReadCount;
    report.errorCount = errorCount;
    if (!verify)
        report.status = "not_checked";
    else
        report.status = shortReadCount < 1 && errorCount < 1 && mismatchedBytes < 1 ? "passed" : "failed";
    return report;
}

// nlohmann::json finds this function by argument-dependent lookup when a BenchmarkResult is
// converted. The key names are the stored format, so renaming a member must leave its key as it
// is.
void to_json(nlohmann::json& json, const BenchmarkResult& r) {
    const auto& w = r.workload;
    json = nlohmann::json::object();
    json["schema_version"] = BenchmarkResult::schemaVersion;
    json["timestamp"] = r.timestamp;
    json["git_revision"] = r.gitRevision;
    json["device"] = r.device;
    json["os"] = r.os;
    json["storage"] = r.storage;
    // Written as null for each run, as is "compute" further down, so the key is present even
    // though this result has nothing to put there.
    json["model"] = nullptr;
    json["runtime"] = {{"name", r.runtime.name},
                       {"version", r.runtime.version},
                       {"ioMode", r.runtime.ioMode},
                       {"workerModel", r.runtime.workerModel},
                       {"thermalStateStart", r.runtime.thermalStateStart},
                       {"thermalStateEnd", r.runtime.thermalStateEnd},
                       {"lowPowerModeEnabled", r.runtime.lowPowerModeEnabled},
                       {"commandLine", r.runtime.commandLine}};
    json["workload"] = {{"path", w.path},
                        {"fileSizeBytes", w.fileSizeBytes},
                        {"readSizeBytes", w.readSizeBytes},
                        {"queueDepth", w.queueDepth},
                        {"durationSeconds", w.durationSeconds},
                        {"warmupSeconds", w.warmupSeconds},
                        {"pattern", w.pattern},
                        {"mode", w.mode},
                        {"dispatchioChannels", w.dispatchioChannels},
                        {"cacheMode", w.cacheMode},
                        {"cacheNote", w.cacheNote},
                        {"cacheConfoundedRisk", w.cacheConfoundedRisk},
                        {"seed", w.seed},
                        {"verify", w.verify},
                        {"verifySampleInterval", w.verifySampleInterval},
                        {"blockCount", w.blockCount},
                        {"addressableBytes", w.addressableBytes},
                        {"cacheBypassRequested", w.cacheBypassRequested},
                        {"cacheRoute", w.cacheRoute}};
    // A span's further files; a one-file run's workload is written as it always was.
    if (!w.morePaths.empty()) json["workload"]["morePaths"] = w.morePaths;
    json["memory"] = {{"peakResidentBytes", nullable(r.memory.peakResidentBytes)},
                      {"residentBytesAtEnd", nullable(r.memory.residentBytesAtEnd)},
                      {"readBuffers", nullable(r.memory.readBuffers)}};
    json["io"] = {{"readCount", r.io.readCount},
                  {"bytesRequested", r.io.bytesRequested},
                  {"bytesRead", r.io.bytesRead},
                  {"shortReadCount", r.io.shortReadCount},
                  {"errorCount", r.io.errorCount},
                  {"firstError", nullable(r.io.firstError)},
                  {"wallSeconds", r.io.wallSeconds},
                  {"throughputMbPerSecond", r.io.throughputMbPerSecond},
                  {"throughputMibPerSecond", r.io.throughputMibPerSecond},
                  {"iops", r.io.iops}};
    json["compute"] = nullptr;
    json["latency"] = r.latency;
    json["correctness"] = {{"status", r.correctness.status},
                           {"verifyEnabled", r.correctness.verifyEnabled},
                           {"verifiedReadCount", r.correctness.verifiedReadCount},
                           {"verifiedBytes", r.correctness.verifiedBytes},
                           {"mismatchedBytes", r.correctness.mismatchedBytes},
                           {"firstMismatchOffset", nullable(r.correctness.firstMismatchOffset)},
                           {"shortReadCount", r.correctness.shortReadCount},
                           {"errorCount", r.correctness.errorCount}};
}

// Collects whole lines first and joins them at the end, which is why conditional rows can be left
// out without leaving a gap.
std::string BenchmarkResult::renderText() const {
    std::vector<std::string> lines;
    lines.push_back("corvane bench  " + workload.mode + "  " + workload.pattern + "  " +
                    formatByteCount(static_cast<std::uint64_t>(workload.readSizeBytes)) + " x qd" +
                    std::to_string(workload.queueDepth));
    lines.emplace_back();
    // Pads the label to 12 columns so that the values line up: "path" gets 8 spaces, "short reads"
    // gets 1. A label of 12 or more characters would run straight into its value. An empty value
    // drops the row altogether.
    auto row = [&](const std::string& label, const std::string& value) {
        if (value.empty()) return;
        std::string line = "  " + label;
        if (label.size() < 12) line.append(12 - label.size(), ' ');
        lines.push_back(line + value);
    };
    // Size, filesystem type and volume name are added as one group, so when either the name or the
    // type is unknown the file size is left out of this row too.
    std::string path = storage.resolvedPath;
    if (storage.volumeName && storage.filesystemType)
        path += " (" + formatByteCount(workload.fileSizeBytes) + ", " + *storage.filesystemType + " on \"" +
                *storage.volumeName + "\")";
    row("path", path);
    if (workload.mode == "dispatchio") row("channels", workload.dispatchioChannels);
    std::string cache = workload.cacheMode;
    // Names the route when a bypass was requested but the mode recorded is still the page cache.
    // With the route "POSIX_FADV_DONTNEED" the row reads "page_cache (bypass requested but not in
    // effect: POSIX_FADV_DONTNEED)".
    if (workload.cacheBypassRequested && workload.cacheMode == "page_cache")
        cache += " (bypass requested but not in effect: " + workload.cacheRoute + ")";
    row("cache", cache);
    // The first figure is the measured wall time and the second the configured warmup; the warmup
    // is not part of the first.
    std::string window = fixedText(io.wallSeconds, 2) + " s measured";
    if (workload.warmupSeconds > 0) window += ", " + fixedText(workload.warmupSeconds, 2) + " s warmup excluded";
    row("window", window);
    row("reads", std::to_string(io.readCount) + " (" + fixedText(io.iops, 1) + " IOPS)");
    row("bytes", formatByteCount(io.bytesRead));
    row("throughput",
        fixedText(io.throughputMbPerSecond, 1) + " MB/s (" + fixedText(io.throughputMibPerSecond, 1) + " MiB/s)");
    row("latency", "p50 " + fixedText(latency.p50Us, 1) + "  p95 " + fixedText(latency.p95Us, 1) + "  p99 " +
                       fixedText(latency.p99Us, 1) + "  max " + fixedText(latency.maxUs, 1) + "  (us)");
    row("thermal", runtime.thermalStateStart + " -> " + runtime.thermalStateEnd);
    if (memory.peakResidentBytes) row("peak rss", formatByteCount(*memory.peakResidentBytes));
    // hugePageShare is a fraction, so 0.5 is shown as 50.0%. The row is missing when no read
    // buffers were made.
    if (memory.readBuffers) {
        const ReadBufferPages& pages = *memory.readBuffers;
        row("buffers", pages.backing + ", " + fixedText(pages.hugePageShare * 100, 1) + "% of " +
                           formatByteCount(static_cast<std::uint64_t>(pages.mappedBytes)) + " in huge pages" +
                           (pages.fallbackReason ? " (" + *pages.fallbackReason + ")" : std::string()));
    }
    // A status other than the two named here lands in the last branch, so an unset one shows as
    // FAILED rather than as a pass. That row can read "0 mismatched bytes" when short reads or
    // errors caused the failure; the rows below it then show the cause.
    if (correctness.status == "not_checked") {
        row("verify", "off (pass --verify to check content)");
    } else if (correctness.status == "passed") {
        row("verify", std::to_string(correctness.verifiedReadCount) + " reads sampled, " +
                          formatByteCount(static_cast<std::uint64_t>(correctness.verifiedBytes)) +
                          " checked, 0 mismatches");
    } else {
        std::string failed = "FAILED: " + std::to_string(correctness.mismatchedBytes) + " mismatched bytes";
        if (correctness.firstMismatchOffset)
            failed += ", first at offset " + std::to_string(*correctness.firstMismatchOffset);
        row("verify", failed);
    }
    if (io.shortReadCount > 0) row("short reads", std::to_string(io.shortReadCount));
    if (io.errorCount > 0) row("errors", std::to_string(io.errorCount) + ": " + io.firstError.value_or("unknown"));
    lines.emplace_back();
    // Added directly rather than through row(), since the note is a sentence without a label.
    lines.push_back("  " + workload.cacheNote);
    if (workload.cacheConfoundedRisk)
        lines.push_back(
            "  This file is small relative to physical memory, so the figures above may describe the page cache "
            "rather than storage.");
    std::string text;
    // The separator goes in front of each line except the first, so the text does not end in a
    // line feed.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\n";
        text += lines[i];
    }
    return text;
}

}  // namespace corvane
