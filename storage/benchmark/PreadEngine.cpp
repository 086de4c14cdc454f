// Blocking positional reads, one thread per slot, each with its own buffer (a slot of one
// huge-page-backed arena, as the engine's read pools have), offsets and accounting, merged once
// at its end.
#include "storage/benchmark/StorageBenchmark.hpp"

#include "platform/concurrency/DispatchGroup.hpp"
#include "platform/concurrency/NamedThread.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ReadBufferArena.hpp"
#include "storage/core/StorageCoreError.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace corvane {
namespace {

// A small stack is enough because the read buffer lives in the arena and the latency samples on
// the heap. At the maximum queue depth of 1024 the stacks together ask for 512 MiB.
constexpr std::size_t kWorkerStackBytes = 512 * 1024;
// Room for the first samples, so the vector does not reallocate between those reads. It takes 512
// KiB per slot, and a longer run simply grows it.
constexpr std::size_t kReservedSamples = 65536;

// One slot's read loop. Each read starts after the previous one has returned, so a slot has at
// most one read in flight and the number of threads sets the queue depth. The deadline is tested
// before a read, so one begun just in time still finishes and counts. `buffer` and `accounting`
// must belong to this slot alone, because the loop takes no lock.
void preadWorker(const BenchmarkConfiguration& configuration, const BenchmarkReadPath& path,
                 std::uint64_t fileSizeBytes, std::uint64_t measureStart, std::uint64_t deadline, std::int64_t slot,
                 std::byte* buffer, ReadAccounting& accounting) {
    OffsetScheduler offsets(fileSizeBytes, configuration.readSizeBytes, configuration.pattern, slot,
                            configuration.queueDepth, configuration.seed);
    accounting.latencySamplesNs.reserve(kReservedSamples);
    const auto readSize = static_cast<std::size_t>(configuration.readSizeBytes);
    std::int64_t verifyCounter = 0;

    std::uint64_t start = MonotonicClock::nowNanoseconds();
    while (start < deadline) {
        if (fileSizeBytes < readSize) break;
        const auto offset = offsets.next();
        if (!offset) break;
        // The scheduler's offset runs over all files of the span; locate() gives the descriptor
        // and the offset within that one file, which the content check below uses as well.
        const BenchmarkReadPath::Place place = path.locate(*offset, readSize);
        const ssize_t result = ::pread(place.descriptor, buffer, readSize, static_cast<off_t>(place.offset));
        const std::uint64_t end = MonotonicClock::nowNanoseconds();
        // An interrupted read is not counted, and the clock restarts so the next sample excludes
        // the lost time. The loop then draws a new offset instead of repeating this one.
        if (result < 0 && errno == EINTR) {
            start = MonotonicClock::nowNanoseconds();
            continue;
        }
        // Ends this slot only; the other slots read on until the deadline.
        if (result < 0) {
            accounting.recordError(StorageCoreError::describe(
                StorageCoreError::Posix{"pread", configuration.path, static_cast<std::int32_t>(errno)}));
            break;
        }
        // Done after `end` is taken, so it adds nothing to the latency sample. It also applies to
        // warmup reads, whose pages could otherwise serve measured ones.
        if (place.dropPagesAfterRead)
            ::posix_fadvise(place.descriptor, static_cast<off_t>(place.offset), static_cast<off_t>(readSize),
                            POSIX_FADV_DONTNEED);
        // The start time decides: a read begun during warmup is left out even if it ends inside
        // the window.
        if (start >= measureStart) {
            const auto bytes = static_cast<std::uint64_t>(result);
            accounting.recordRead(readSize, bytes, end - start);
            // Counts measured reads that returned data, so an interval of 4 checks this slot's
            // 4th, 8th and 12th. The check falls outside the latency samples but still uses up
            // measuring time.
            if (configuration.verify && bytes > 0 && ++verifyCounter >= configuration.verifySampleInterval) {
                accounting.verification.merge(
                    DeterministicContent::verify(buffer, bytes, configuration.seed, place.offset));
                ++accounting.verifiedReadCount;
                verifyCounter = 0;
            }
        }
        start = MonotonicClock::nowNanoseconds();
    }
}

}  // namespace

ReadAccounting StorageBenchmark::runPread(const BenchmarkConfiguration& configuration, const BenchmarkReadPath& path,
                                          std::uint64_t fileSizeBytes, std::uint64_t measureStart,
                                          std::uint64_t deadline) {
    std::optional<ReadBufferArena> buffers;
    try {
        buffers.emplace(configuration.queueDepth, configuration.readSizeBytes);
    } catch (const std::exception& error) {
        ReadAccounting failed;
        failed.recordError(error.what());
        return failed;
    }
    SharedAccounting shared;
    DispatchGroup group;
    std::vector<NamedThread> threads;
    threads.reserve(static_cast<std::size_t>(configuration.queueDepth));
    for (std::int64_t slot = 0; slot < configuration.queueDepth; ++slot) {
        // Entered before the thread exists, so wait() cannot pass while a worker has yet to start.
        // The catch below undoes it if the start fails.
        group.enter();
        auto body = [&, slot] {
            ReadAccounting mine;
            preadWorker(configuration, path, fileSizeBytes, measureStart, deadline, slot, buffers->slot(slot), mine);
            shared.merge(mine);
            group.leave();
        };
        try {
            threads.emplace_back(
                ThreadOptions("corvane.pread." + std::to_string(slot), kWorkerStackBytes, QoSClass::userInitiated),
                body);
        } catch (const std::exception& error) {
            shared.recordError(std::string("could not start a read thread: ") + error.what());
            group.leave();
            break;
        }
    }
    // Waiting ensures the workers have merged; joining ensures no thread is still using the locals
    // captured by reference when this function returns.
    group.wait();
    for (auto& thread : threads) thread.join();
    ReadAccounting accounting = shared.snapshot();
    accounting.readBuffers = buffers->pages();
    return accounting;
}

}  // namespace corvane
