// TileReader: the threaded positional-read engine of one open file. Consumers schedule the regions
// they will need and claim each with acquireRegion, receiving a lease on a pool slot that holds
// exactly the region's bytes. A dispatcher thread hands free pool slots to queued regions in queue
// order within a read-ahead window, and queueDepth reader threads fill them with positional reads
// (or through a DecodedRangeSource for coded files). A region claimed before it was read jumps the
// queue and the window.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/concurrency/NamedThread.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/pool/BufferPool.hpp"
#include "storage/pool/RegionDescriptor.hpp"
#include "storage/reader/DecodedRangeSource.hpp"
#include "storage/reader/ReadActivityMeter.hpp"
#include "storage/reader/ReadStageTimings.hpp"
#include "storage/reader/TileReaderConfiguration.hpp"
#include "storage/reader/TileReaderStatistics.hpp"

namespace corvane {

class TileReader {
public:
    using SuccessfulReadObserver = std::function<void(std::uint64_t byteCount)>;

    static constexpr const char* dispatcherLabel = "corvane.pager.dispatch";
    static constexpr const char* readerLabelPrefix = "corvane.pager.read.";
    static constexpr std::size_t threadStackBytes = 524288;

    // Opens `path` read-only (StorageCoreError posix "open" on failure) and builds a reader over it.
    static std::shared_ptr<TileReader> openPath(const std::string& path, TileReaderConfiguration configuration,
                                                std::shared_ptr<BufferPool> pool,
                                                SuccessfulReadObserver successfulReadObserver = {},
                                                std::shared_ptr<DecodedRangeSource> decodedSource = {});

    // Builds a reader over an open descriptor, which it owns from then on (closed on a failed
    // construction, by close() and by destruction). Starts the threads before returning.
    // Throws StorageCoreError (bad descriptor, fstat) or PagerError configuration.
    static std::shared_ptr<TileReader> create(int fileDescriptor, const std::string& path,
                                              TileReaderConfiguration configuration, std::shared_ptr<BufferPool> pool,
                                              SuccessfulReadObserver successfulReadObserver = {},
                                              std::shared_ptr<DecodedRangeSource> decodedSource = {},
                                              std::shared_ptr<ReadActivityMeter> activity = {});

    // Closes the reader when its owner did not.
    ~TileReader();

    TileReader(const TileReader&) = delete;
    TileReader& operator=(const TileReader&) = delete;

    // Queues each new region for reading in the list's order. All regions are validated first;
    // an invalid one fails the call with nothing queued. Throws PagerError.
    void schedule(const std::vector<RegionDescriptor>& regions);

    // Blocks until the region's bytes are in a slot and returns a lease on it; the caller releases
    // the lease. A region need not have been scheduled. Throws the region's read failure
    // (PagerError, StorageCoreError shortTransfer) or PagerError for cancellation and shutdown.
    std::shared_ptr<SlotLease> acquireRegion(const RegionDescriptor& region);

    // Whether acquireRegion would return the region's lease without waiting: its bytes are read
    // (or cached in the pool). A failed region counts as ready: acquiring it throws at once.
    bool isRegionReady(const RegionDescriptor& region) const;

    // Forgets the listed regions that are scheduled and not yet delivered: queued ones are dropped,
    // slots of ready ones go back to the pool, those being read give theirs back when the read
    // ends. A later schedule or acquisition reads them again; a consumer waiting for one fails
    // (PagerError regionNotScheduled). Regions the reader does not hold are ignored.
    void abandon(const std::vector<RegionDescriptor>& regions);
    // Ends the reader's work: waiters fail with PagerError cancelled; the pool is cancelled too.
    // Regions already read can still be acquired.
    void cancel(const std::string& reason);

    // Stops the threads, gives back every slot the reader still holds, closes the descriptor and
    // fails every consumer still waiting. Idempotent.
    void close();

    // A snapshot with the latency summary filled in.
    TileReaderStatistics statistics() const;
    std::vector<std::uint64_t> latencySamplesNanoseconds() const;
    // Where the time of the reads delivered so far went, stage by stage; every stage is absent
    // unless the configuration asks to record them. Cleared by resetStatistics.
    ReadStageTimings stageTimings() const;
    void resetStatistics();

    const std::string& path() const noexcept { return path_; }
    const TileReaderConfiguration& configuration() const noexcept { return configuration_; }
    const std::shared_ptr<BufferPool>& pool() const noexcept { return pool_; }
    std::uint64_t sourceBytes() const noexcept { return sourceBytes_; }
    // The open descriptor, -1 after close().
    int fileDescriptor() const;
    // Consumers blocked in acquireRegion right now.
    std::int64_t waitingConsumerCount() const;

private:
    enum class EntryState { queued, dispatched, ready, failed, delivered, abandoned };

    // A region's failure, kept as the error's case so that each consumer throws an exception of
    // its own (exception objects are never shared between threads).
    using EntryError = std::variant<PagerError::Case, StorageCoreError::Case>;

    struct Entry {
        RegionDescriptor region;
        EntryState state = EntryState::queued;
        bool urgent = false;
        BufferSlot* slot = nullptr;       // while dispatched or ready
        std::optional<EntryError> error;  // while failed
        bool failureCollected = false;    // a consumer has taken the failure and the entry's place
        std::list<std::shared_ptr<Entry>>::iterator pendingPosition;
        bool isPending = false;
        bool reading = false;  // a reader thread has taken it from dispatched_
        ReadStageMoments moments;
        std::uint64_t consumerWaitingSince = 0;  // when a consumer first waited for it; 0: none yet
    };
    using EntryHandle = std::shared_ptr<Entry>;

    struct Passkey {};

public:
    TileReader(Passkey, int fileDescriptor, std::string path, TileReaderConfiguration configuration,
               std::shared_ptr<BufferPool> pool, SuccessfulReadObserver observer,
               std::shared_ptr<DecodedRangeSource> decodedSource, std::uint64_t sourceBytes,
               std::unique_ptr<UncachedFile> uncached, std::shared_ptr<ReadActivityMeter> activity);

private:
    void startThreads();
    void runDispatcher();
    void runReader();
    // A dispatched entry taken by a reader thread, with what it reads and where to.
    struct ReaderJob {
        RegionDescriptor region;
        BufferSlot* slot = nullptr;
        EntryHandle entry;
    };
    // Under the monitor: the first entry of `dispatched_` still dispatched, waiting for one when
    // `wait` is set; nothing when the reader must stop (or, without waiting, none is there).
    std::optional<ReaderJob> takeDispatched(std::unique_lock<std::mutex>& lock, bool wait);
    // Reads and publishes the job's region and takes the next dispatched entry, if any, in the
    // same pass through the monitor. `lastReadEnded`: when this thread's previous read returned.
    std::optional<ReaderJob> readEntry(const ReaderJob& job, std::uint64_t& lastReadEnded);
    // Reads the region into the slot; returns the stored bytes for a decoded read.
    std::optional<std::uint64_t> readInto(const RegionDescriptor& region, std::byte* destination, bool& shortRead,
                                          std::optional<UncachedRoute>& route);
    void validateRegion(const RegionDescriptor& region) const;

    // Under the monitor.
    void notifyEveryone();
    void recordError(const EntryError& error);
    [[noreturn]] static void throwError(const EntryError& error);
    // The exception being handled as an entry error; call only inside a catch block.
    static EntryError currentError(const RegionIdentity& identity);
    void removePending(Entry& entry);
    void collectEntry(const EntryHandle& entry);

    const std::string path_;
    const TileReaderConfiguration configuration_;
    const std::shared_ptr<BufferPool> pool_;
    const SuccessfulReadObserver successfulReadObserver_;
    const std::shared_ptr<DecodedRangeSource> decodedSource_;
    // Told when each read starts and ends, when the run measures its device time.
    const std::shared_ptr<ReadActivityMeter> activity_;
    const std::uint64_t sourceBytes_;
    // The direct-I/O twin of the descriptor, present when noCache is set and it could be set up.
    std::unique_ptr<UncachedFile> uncached_;
    const int descriptor_;  // what the threads read through; stays valid until they have exited

    // One monitor guards all the reader's state; each kind of waiter has a condition variable of
    // its own and is woken only by the changes it waits for.
    mutable std::mutex monitor_;
    std::condition_variable dispatcherWake_;    // pending_, urgency, inFlight_ fell, stop
    std::condition_variable readersWake_;       // dispatched_ grew, stop
    std::condition_variable consumersChanged_;  // an entry's state changed, stop
    std::condition_variable threadsExited_;     // liveThreads_ fell
    int fileDescriptor_;
    std::unordered_map<RegionIdentity, EntryHandle> entries_;
    std::list<EntryHandle> pending_;
    std::list<EntryHandle> dispatched_;
    std::int64_t inFlight_ = 0;
    bool finished_ = false;
    bool closed_ = false;
    std::optional<std::string> cancellationReason_;
    std::int64_t liveThreads_ = 0;
    std::int64_t waitingConsumers_ = 0;
    TileReaderStatistics statisticsAccumulator_;
    std::vector<std::uint64_t> latencySamplesNs_;
    ReadStageSamples stageSamples_;       // filled only when the configuration asks for it
    std::uint64_t sampleGeneration_ = 0;  // advanced when the samples are cleared

    // Summaries keep a sorted copy of the samples, brought up to date from the new tail only, so
    // that no snapshot sorts or copies the whole list while holding the monitor. Taken before
    // the monitor, never inside it.
    mutable std::mutex summaryMutex_;
    mutable std::vector<std::uint64_t> sortedSamples_;
    mutable std::uint64_t sortedGeneration_ = 0;

    // Serialises close(); the threads are joined under it.
    std::mutex closeMutex_;
    std::vector<NamedThread> threads_;
};

}  // namespace corvane
