// The storage read benchmark: reads one existing file (or a span of several, each drawn in
// proportion to its size) with a number of reads in flight, a warm-up and a measured window, optionally bypassing the page cache and verifying a sample
// of the reads against the seeded content the file was generated with. Two engines issue the
// reads: blocking pread threads, one per slot, and asynchronous reads on io_uring.
#pragma once

#include "storage/benchmark/BenchmarkConfiguration.hpp"
#include "storage/benchmark/BenchmarkResult.hpp"
#include "storage/benchmark/ReadAccounting.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

// How an engine reaches the file's bytes: the descriptor its reads use and whether they
// bypass the page cache (an O_DIRECT descriptor), or go through it with the pages dropped
// after each read (cache bypass requested but not possible for this read size).
struct BenchmarkReadPath {
    int descriptor = -1;
    bool bypassesCache = false;
    bool dropPagesAfterRead = false;
    // "O_DIRECT", "POSIX_FADV_DONTNEED" or "page_cache".
    std::string routeName = "page_cache";

    // Reads over several files: each file's descriptor and where its whole reads sit among the
    // span's (empty: `descriptor` alone, offsets are its own).
    struct SpanFile {
        int descriptor = -1;
        std::uint64_t firstBlock = 0;
        std::uint64_t blocks = 0;
        bool dropPagesAfterRead = false;
    };
    std::vector<SpanFile> span;

    // Where a read at `spanOffset` (a whole multiple of `readSizeBytes` below the span's
    // addressable bytes) goes: a descriptor, its offset there and whether its pages are dropped.
    struct Place {
        int descriptor = -1;
        std::uint64_t offset = 0;
        bool dropPagesAfterRead = false;
    };
    Place locate(std::uint64_t spanOffset, std::uint64_t readSizeBytes) const;
};

namespace StorageBenchmark {

using WarningSink = std::function<void(const std::string&)>;

// Validates, opens, reads and reports. Throws StorageCoreError.
BenchmarkResult run(const BenchmarkConfiguration& configuration, const WarningSink& warning = {});

// What a run's reads gave before any report is made of them: the engine's accounting (no read
// completed in the window is no error here), the seconds from the window's start to the last
// read's end, the cache route and the facts the report carries beside them.
struct MeasuredReads {
    ReadAccounting accounting;
    double measuredSeconds = 0;
    std::string route;  // as BenchmarkReadPath::routeName
    bool bypassesCache = false;
    std::uint64_t totalBytes = 0;  // the files' bytes
    std::uint64_t blockCount = 0;  // whole reads the files hold
    std::uint64_t physicalMemoryBytes = 0;
    std::string thermalStart;
    std::string thermalEnd;
};
// Validates, opens and reads, as run does, without the report. Throws StorageCoreError for what
// the configuration or the files refuse.
MeasuredReads measureReads(const BenchmarkConfiguration& configuration, const WarningSink& warning = {});
// Throws invalidArgument, naming the first read error if any, when no read completed in the window.
void refuseEmptyWindow(const ReadAccounting& accounting);

// One thread per slot ("corvane.pread.<i>") issuing blocking reads; never throws.
ReadAccounting runPread(const BenchmarkConfiguration& configuration, const BenchmarkReadPath& path,
                        std::uint64_t fileSizeBytes, std::uint64_t measureStart, std::uint64_t deadline);

// queueDepth asynchronous reads kept in flight on io_uring, on the one descriptor or (per-slot
// mode) on one duplicate per slot; falls back to one reading thread per slot when no ring can
// be set up. Throws StorageCoreError only when it cannot duplicate the descriptor.
ReadAccounting runDispatchIO(const BenchmarkConfiguration& configuration, const BenchmarkReadPath& path,
                             std::uint64_t fileSizeBytes, std::uint64_t measureStart, std::uint64_t deadline);

// Whether the last runDispatchIO of this thread ran on io_uring (false: the thread fallback).
bool lastDispatchUsedRing();

}  // namespace StorageBenchmark
}  // namespace corvane
