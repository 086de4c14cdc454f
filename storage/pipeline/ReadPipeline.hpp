// The one read pipeline every model family streams its weights through. A family registers its
// files (plain, or coded: reads then name decoded offsets and are decoded on the reader threads),
// submits each read with its priority as early as it knows it, and waits for it (or takes a set's
// reads in the order they land, ReadCompletions) to use its bytes in place; it may raise a
// read-ahead to needed now, or cancel reads it no longer needs. The pipeline lands each read in an
// extent of one huge-page arena, keeps at most `queueDepth` reads at the device, widens reads to
// the file's direct-I/O alignment so that they bypass the page cache when asked to (else drops
// their range from it), lets read-ahead hold at most its term of the arena, and keeps the counters
// every bench and instrument prints.
//
// A file may be registered with a check of its own (that it is still the file it was opened as):
// the check runs at the first read submitted for the file in each pass, and once it refuses the
// file every read of it fails with its words. A pass is what the family says it is (a token's
// forward, say): beginPass starts the next one.
//
// Thread-safe: any thread may submit, wait, cancel or drop tickets; the device's threads complete
// reads. A buffer stays valid while any copy of its ticket lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/core/ReadBufferArena.hpp"
#include "storage/pipeline/DecodedRangeSource.hpp"
#include "storage/pipeline/ReadDevice.hpp"
#include "storage/pipeline/ReadPipelineCounters.hpp"
#include "storage/pipeline/ReadPipelineError.hpp"

namespace corvane {

// A file registered with a pipeline.
struct ReadFileId {
    std::int64_t index = -1;
    bool operator==(const ReadFileId&) const = default;
};

// Checks that a registered file's descriptor still holds the file it was opened as; throws (any
// std::exception, its what() naming the file) when it does not. Runs on a submitting thread, outside
// the pipeline's lock, and must not call back into the pipeline.
using ReadFileCheck = std::function<void(int descriptor)>;

struct ReadRequest {
    ReadFileId file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // at least 1
    // Smaller is sooner; equal priorities go in submission order.
    std::int64_t priority = 0;
    ReadKind kind = ReadKind::other;
    // A read-ahead: it holds arena room only within the read-ahead term until it is waited for.
    bool ahead = false;
};

enum class ReadEngine {
    ring,     // io_uring, else threads when no ring can be set up here
    threads,  // one blocking reader thread per unit of queue depth
};

struct ReadPipelineConfiguration {
    // The arena: every read's buffer, in place, for as long as its ticket lives.
    std::int64_t arenaBytes = 0;
    // The part of the arena read-ahead may hold (reads submitted ahead and not yet waited for).
    std::int64_t readAheadBytes = 0;
    // Arena granule: reads take whole granules (raised to a multiple of the page size).
    std::int64_t granuleBytes = 16384;
    // Reads at the device at once (1 ... maximumQueueDepth).
    std::int64_t queueDepth = 1;
    // Keep file data out of the page cache: direct I/O where the file offers it, else the range is
    // dropped from the cache after each read.
    bool noCache = false;
    ReadEngine engine = ReadEngine::ring;
    // A wait longer than this fails with TimedOut; absent waits without limit.
    std::optional<double> waitTimeoutSeconds = 120.0;

    static constexpr std::int64_t maximumQueueDepth = 256;

    // A run's configuration over an arena its plan has sized and checked: read-ahead capped at the
    // arena, the queue depth brought into 1 ... maximumQueueDepth.
    static ReadPipelineConfiguration overArena(std::int64_t arenaBytes, std::uint64_t readAheadBytes,
                                               std::int64_t granuleBytes, std::int64_t queueDepth, bool noCache);

    // Throws ReadPipelineError configuration with the first rule broken.
    void validate() const;
    bool operator==(const ReadPipelineConfiguration&) const = default;
};

class ReadPipeline;

// One submitted read. Copies share it; when the last copy goes, a read still queued is dropped,
// one in flight gives its buffer back when it ends, and a landed one gives it back at once.
class ReadTicket {
public:
    ReadTicket() = default;

    bool valid() const noexcept { return holder_ != nullptr; }
    // Whether the read has ended (landed, failed or cancelled): wait() would not block.
    bool ready() const;
    // Whether the read has ended with its bytes.
    bool landed() const;
    // Blocks until the read ends and returns its bytes in place. Throws ReadPipelineError: the
    // read's failure, Cancelled, or TimedOut. A queued read waited for goes first.
    std::span<std::byte> wait() const;
    // The bytes of a read already waited for (or handed out by ReadCompletions); throws
    // std::logic_error before that.
    std::span<std::byte> bytes() const;
    const ReadRequest& request() const;
    // When the read first went to the device and when it ended (monotonic nanoseconds; 0: not yet).
    struct Times {
        std::uint64_t started = 0;
        std::uint64_t ended = 0;
    };
    Times times() const;
    // Lets go of this copy, as its destruction would.
    void reset() noexcept { holder_.reset(); }

private:
    friend class ReadPipeline;
    friend class ReadCompletions;
    struct Holder;
    explicit ReadTicket(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}
    std::shared_ptr<Holder> holder_;
};

// Hands out a set of tickets in the order their reads land, so that work starts on the first read
// that is there.
class ReadCompletions {
public:
    explicit ReadCompletions(std::vector<ReadTicket> tickets);

    // The indexes (into the constructor's list) of every read that has landed and was not handed
    // out yet, in landing order; waits until there is at least one. Empty once all were handed out.
    // Throws the first failed read's error, Cancelled, or TimedOut.
    std::vector<std::size_t> next();
    bool done() const noexcept { return remaining_ == 0; }
    const ReadTicket& ticket(std::size_t index) const { return tickets_.at(index); }
    // Lets go of the set's copy of a ticket handed out (its buffer then lives as long as the
    // caller's copies).
    void release(std::size_t index) { tickets_.at(index).reset(); }
    // Copies of the tickets the set still holds (not released), e.g. to cancel them.
    std::vector<ReadTicket> held() const;
    std::size_t size() const noexcept { return tickets_.size(); }

private:
    std::vector<ReadTicket> tickets_;
    std::vector<bool> taken_;
    std::size_t remaining_ = 0;
};

class ReadPipeline {
public:
    // Makes the arena and the device: `device` when given (tests), else the configured engine.
    // Throws ReadPipelineError configuration, StorageCoreError when the arena cannot be mapped.
    explicit ReadPipeline(ReadPipelineConfiguration configuration, std::unique_ptr<ReadDevice> device = nullptr,
                          std::shared_ptr<ReadBufferMemory> memory = ReadBufferMemory::system());
    // Shuts down.
    ~ReadPipeline();
    ReadPipeline(const ReadPipeline&) = delete;
    ReadPipeline& operator=(const ReadPipeline&) = delete;

    // Registers an open descriptor, which the pipeline owns from then on (closed at shutdown, or at
    // once when registering fails). `decoded`: the file holds coded bytes; reads then name decoded
    // offsets and are decoded on reader threads. Throws ReadPipelineError (InvalidRequest naming a
    // file too short for its decoder, Cancelled after shutdown) or StorageCoreError (fstat).
    // `check`, when given, runs at the file's first read of each pass.
    ReadFileId openFile(int descriptor, std::string path, std::shared_ptr<DecodedRangeSource> decoded = nullptr,
                        ReadFileCheck check = {});
    // Opens `path` read-only; StorageCoreError posix "open" when it cannot.
    ReadFileId openPath(const std::string& path, std::shared_ptr<DecodedRangeSource> decoded = nullptr);
    // The readable bytes of a file (decoded bytes for a coded one).
    std::uint64_t fileBytes(ReadFileId file) const;

    // Queues the reads and returns one ticket each, in order. Every request is checked first; one
    // that can never be served fails the call with nothing queued (InvalidRequest: unknown file,
    // empty, beyond the file's end or 2^31 bytes; ArenaTooSmall). Cancelled after shutdown. The
    // reads of a file its check refuses (now or before) are not queued: their tickets have ended
    // with FileRefused.
    std::vector<ReadTicket> submit(const std::vector<ReadRequest>& requests);
    ReadTicket submit(const ReadRequest& request);

    // The next pass begins: every file's check runs again at its next read.
    void beginPass();

    // Makes these reads needed now (no longer read-ahead) at `priority`.
    void reprioritize(const std::vector<ReadTicket>& tickets, std::int64_t priority);
    // Ends the listed reads that have not landed: queued ones at once, those in flight when the
    // device is done with them (this call waits for that). Their waiters fail with Cancelled.
    void cancel(const std::vector<ReadTicket>& tickets, const std::string& reason);
    // Cancels every read not landed, waits for those in flight, stops the device and its threads
    // and closes the files; later submissions fail with Cancelled. Landed buffers stay valid while
    // their tickets live. Idempotent.
    void shutdown(const std::string& reason = "the read pipeline shut down");

    // The counters, the one place every bench and instrument reads.
    ReadPipelineCounters counters() const;
    const ReadPipelineConfiguration& configuration() const noexcept { return configuration_; }
    // "io_uring" or "threads" (or a test device's name).
    std::string engineName() const;
    // What backs the arena, as the kernel reports it now.
    ReadBufferPages arenaPages() const;

    struct Core;

private:
    ReadPipelineConfiguration configuration_;
    std::shared_ptr<Core> core_;
};

}  // namespace corvane
