// Asynchronous reads on io_uring: the calling thread keeps queueDepth reads in flight, each
// slot with its own buffer (and, per slot, its own duplicate descriptor), submitting from the
// offset schedulers in strict rotation and counting each completion into one accounting.
#include "storage/benchmark/StorageBenchmark.hpp"

#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ReadBufferArena.hpp"
#include "storage/core/StorageCoreError.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace corvane {
namespace {

// Kept per thread, so a caller learns about its own latest run and not one on another thread. It
// reads false until a run has set it.
thread_local bool usedRing = false;

// State of one slot between submission and completion. The slot number travels through the ring as
// user data and leads the completion back to this entry.
struct InFlightRead {
    int descriptor = -1;
    std::uint64_t offset = 0;  // in the descriptor's file
    bool dropPagesAfterRead = false;
    std::uint64_t start = 0;
    bool measuring = false;
    bool shouldVerify = false;
};

// Room for `extra` more descriptors: raises the soft limit toward the hard one when needed.
void ensureDescriptorRoom(std::int64_t extra) {
    // Best effort: a failure here is not reported, and a real shortage shows up later as a failed
    // duplication.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // For 1024 extra descriptors the target is 1280. A soft limit of 1024 rises to 1280 if the
    // hard limit is 4096, but to 1100 if the hard limit is 1100.
    const rlim_t wanted = static_cast<rlim_t>(extra) + 256;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Owns the duplicated descriptors and closes them on every way out, including a throw halfway
// through duplicating. It must not be copied, or both copies would close the same numbers.
class Descriptors {
public:
    ~Descriptors() {
        for (int fd : owned) ::close(fd);
    }
    std::vector<int> owned;
};

}  // namespace

bool StorageBenchmark::lastDispatchUsedRing() { return usedRing; }

ReadAccounting StorageBenchmark::runDispatchIO(const BenchmarkConfiguration& configuration,
                                               const BenchmarkReadPath& path, std::uint64_t fileSizeBytes,
                                               std::uint64_t measureStart, std::uint64_t deadline) {
    const auto depth = static_cast<std::size_t>(configuration.queueDepth);
    const auto readSize = static_cast<std::size_t>(configuration.readSizeBytes);

    // Channels: the one descriptor, or one duplicate per slot.
    Descriptors duplicates;
    std::vector<int> channels;
    if (configuration.dispatchIOChannels == DispatchIOChannelMode::perSlot) {
        ensureDescriptorRoom(configuration.queueDepth);
        for (std::size_t i = 0; i < depth; ++i) {
            const int fd = ::fcntl(path.descriptor, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw StorageCoreError::posix("dup", configuration.path, errno);
            duplicates.owned.push_back(fd);
            channels.push_back(fd);
        }
    } else {
        channels.push_back(path.descriptor);
    }

    struct io_uring ring {};
    // Depth 100 asks for 100 entries and depth 6000 for 4096; the ring size is thus capped apart
    // from the number of slots.
    const unsigned entries = static_cast<unsigned>(std::min<std::size_t>(depth, 4096));
    if (io_uring_queue_init(entries, &ring, 0) != 0) {
        // No ring here (kernel or sandbox refuses): one blocking reader per slot instead.
        usedRing = false;
        return runPread(configuration, path, fileSizeBytes, measureStart, deadline);
    }
    usedRing = true;
    // Declared once the ring exists, so that each later return tears it down; the fallback above
    // returns before this point.
    struct RingGuard {
        io_uring* ring;
        ~RingGuard() { io_uring_queue_exit(ring); }
    } ringGuard{&ring};

    ReadAccounting accounting;
    // Every slot's buffer is a slot of one huge-page-backed arena, as in the engine's read pools.
    std::optional<ReadBufferArena> buffers;
    // An allocation failure becomes an error in the returned accounting, whereas a failed
    // duplication above is thrown to the caller.
    try {
        buffers.emplace(configuration.queueDepth, configuration.readSizeBytes);
    } catch (const std::exception& error) {
        accounting.recordError(error.what());
        return accounting;
    }
    std::vector<OffsetScheduler> schedulers;
    schedulers.reserve(depth);
    for (std::size_t i = 0; i < depth; ++i)
        schedulers.emplace_back(fileSizeBytes, configuration.readSizeBytes, configuration.pattern,
                                static_cast<std::int64_t>(i), configuration.queueDepth, configuration.seed);
    accounting.latencySamplesNs.reserve(65536);

    std::vector<InFlightRead> reads(depth);
    std::vector<std::size_t> freeSlots;
    freeSlots.reserve(depth);
    // Filled backwards because slots are taken from the end: for depth 3 the list is 2, 1, 0 and
    // slot 0 goes out first.
    for (std::size_t i = depth; i-- > 0;) freeSlots.push_back(i);
    std::size_t outstanding = 0;
    std::uint64_t submitted = 0;
    std::int64_t verifyCounter = 0;
    bool stopping = false;

    // Books one completion and gives its slot back. The caller must mark the entry as seen
    // afterwards, since cqe points into ring memory that the kernel may then reuse.
    auto complete = [&](io_uring_cqe* cqe) {
        const auto slot = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
        // Taken before pages are dropped or content verified, so that work is not part of this
        // read's own latency.
        const std::uint64_t end = MonotonicClock::nowNanoseconds();
        const InFlightRead& read = reads[slot];
        // A negative result is a negated errno value. The recorded error makes the next fill stop,
        // while reads in flight are still collected.
        if (cqe->res < 0) {
            accounting.recordError(
                StorageCoreError::describe(StorageCoreError::Posix{"DispatchIO.read", configuration.path, -cqe->res}));
        } else {
            const auto bytes = static_cast<std::uint64_t>(cqe->res);
            if (read.dropPagesAfterRead)
                ::posix_fadvise(read.descriptor, static_cast<off_t>(read.offset), static_cast<off_t>(readSize),
                                POSIX_FADV_DONTNEED);
            // Warm-up reads finish without being counted. For the others both the requested and
            // the delivered size are recorded, so a short read stays visible.
            if (read.measuring) {
                accounting.recordRead(readSize, bytes, end - read.start);
                if (read.shouldVerify) {
                    if (bytes > 0)
                        accounting.verification.merge(DeterministicContent::verify(
                            buffers->slot(static_cast<std::int64_t>(slot)), bytes, configuration.seed, read.offset));
                    ++accounting.verifiedReadCount;
                }
            }
        }
        // The slot must not be freed earlier: its buffer is still being verified above and the
        // next read would overwrite it.
        freeSlots.push_back(slot);
        --outstanding;
    };

    // Blocks for one completion when asked to, then takes whatever else is ready without blocking.
    // It returns false if waiting itself fails, which ends both the main loop and the drain.
    auto reap = [&](bool wait) {
        io_uring_cqe* cqe = nullptr;
        if (wait) {
            int rc;
            do rc = io_uring_wait_cqe(&ring, &cqe);
            while (rc == -EINTR);
            if (rc != 0) {
                accounting.recordError(
                    StorageCoreError::describe(StorageCoreError::Posix{"io_uring_wait_cqe", configuration.path, -rc}));
                stopping = true;
                return false;
            }
            complete(cqe);
            io_uring_cqe_seen(&ring, cqe);
        }
        while (io_uring_peek_cqe(&ring, &cqe) == 0) {
            complete(cqe);
            io_uring_cqe_seen(&ring, cqe);
        }
        return true;
    };

    while (!stopping) {
        // Fill every free slot, then submit them together.
        std::size_t prepared = 0;
        // One clock reading serves the whole batch, so its reads share a start time and the same
        // deadline and warm-up decisions.
        const std::uint64_t now = MonotonicClock::nowNanoseconds();
        while (!freeSlots.empty()) {
            if (accounting.errorCount > 0 || now >= deadline) {
                stopping = true;
                break;
            }
            // The scheduler follows the submission count, not the free slot. With depth 4,
            // submissions 0 to 5 draw from schedulers 0, 1, 2, 3, 0, 1, whichever order the reads
            // complete in.
            const auto offset = schedulers[submitted % depth].next();
            // The first scheduler without an offset ends the run for all of them.
            if (!offset) {
                stopping = true;
                break;
            }
            const std::size_t slot = freeSlots.back();
            io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            if (!sqe) break;
            freeSlots.pop_back();
            InFlightRead& read = reads[slot];
            // A span's reads go to their file's descriptor; one file's to the slot's channel.
            const BenchmarkReadPath::Place place = path.locate(*offset, readSize);
            read.descriptor = path.span.empty() ? channels[slot % channels.size()] : place.descriptor;
            read.offset = place.offset;
            read.dropPagesAfterRead = place.dropPagesAfterRead;
            read.start = now;
            // Decided by the start time: a read begun before the window is left out even if it
            // completes inside it.
            read.measuring = now >= measureStart;
            read.shouldVerify = false;
            // The counter advances for measured reads alone. An interval of 64 picks the 64th,
            // 128th and 192nd of them, and an interval of 1 picks each one.
            if (configuration.verify && read.measuring && ++verifyCounter >= configuration.verifySampleInterval) {
                read.shouldVerify = true;
                verifyCounter = 0;
            }
            io_uring_prep_read(sqe, read.descriptor, buffers->slot(static_cast<std::int64_t>(slot)),
                               static_cast<unsigned>(readSize), read.offset);
            io_uring_sqe_set_data64(sqe, slot);
            ++submitted;
            ++prepared;
        }
        // Hand every prepared read to the kernel; a failed submission stops the run and only
        // the reads already in flight are drained.
        std::size_t handedOver = 0;
        // One call may accept part of the batch: with 32 prepared and 20 accepted, a second call
        // offers the other 12. A result of zero is treated as an I/O error, so the loop cannot
        // spin without progress.
        while (handedOver < prepared) {
            const int rc = io_uring_submit(&ring);
            if (rc == -EINTR || rc == -EAGAIN) continue;
            if (rc <= 0) {
                accounting.recordError(StorageCoreError::describe(
                    StorageCoreError::Posix{"io_uring_submit", configuration.path, rc < 0 ? -rc : EIO}));
                stopping = true;
                break;
            }
            handedOver += static_cast<std::size_t>(rc);
        }
        // Counts what the kernel accepted rather than what was prepared, as the drain would
        // otherwise wait for completions that never arrive.
        outstanding += handedOver;
        // With nothing in flight, the wait below would block forever.
        if (outstanding == 0) break;
        if (!reap(true)) break;
    }
    // Drain: every submitted read completes and is counted when it began in the window.
    while (outstanding > 0) {
        if (!reap(true)) break;
    }
    accounting.readBuffers = buffers->pages();
    return accounting;
}

}  // namespace corvane
