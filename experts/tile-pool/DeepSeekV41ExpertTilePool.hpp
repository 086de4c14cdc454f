// A bounded pool of routed-expert tiles in host memory, shared by every block of an opened artifact
// (and by the Qwen4 expert store). Entries hold a whole tile (when tile digests are verified) or one
// expert's packed run followed by its scale run; they are found by key, leased while a caller copies
// out of them and evicted least recently used. Missing entries are read ahead on the pool's own
// worker queue ("corvane.v41-expert-pool", at most `workers` at once) or on demand on the caller's
// thread. Containers are opened (and their headers parsed) once and kept open until shutdown. Evicted buffers are kept as spares by exact size; the pool also lends a reusable scratch
// for copied expert stacks and keeps up to four page-aligned buffers for adopted ones. Reads and hits
// are counted per counting phase. One mutex with its condition variable guards all mutable state; no
// read, copy, allocation or other lock happens while it is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "experts/accounting/DeepSeekV41ExpertReadTimings.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTileCounts.hpp"
#include "experts/tile-pool/ExpertContainerFiles.hpp"
#include "experts/tile-pool/ExpertFileReads.hpp"
#include "experts/tile-pool/ExpertProjection.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "platform/concurrency/Executor.hpp"
#include "platform/concurrency/Semaphore.hpp"
#include "storage/core/AlignedBuffer.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;
class DeepSeekV4ReadAccounting;

class DeepSeekV41ExpertTilePool : public std::enable_shared_from_this<DeepSeekV41ExpertTilePool> {
public:
    struct Key {
        std::string unit;
        DeepSeekV41ExpertProjection projection = DeepSeekV41ExpertProjection::gate;
        std::int64_t tile = 0;
        // Absent: the entry is the whole tile; present: only that expert's runs.
        std::optional<std::int64_t> half;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    struct Request {
        Key key;
        std::string fileReference;
        std::uint64_t tileOffset = 0;
        std::int64_t tileStride = 0;
        std::int64_t packedOffsetInTile = 0;
        std::int64_t packedBytes = 0;
        std::int64_t scaleOffsetInTile = 0;
        std::int64_t scaleBytes = 0;

        // tileStride for a whole tile, else packedBytes + scaleBytes; empty on overflow.
        std::optional<std::int64_t> entryBytes(bool wholeTile) const;
        friend bool operator==(const Request&, const Request&) = default;
    };

    class TileBuffer {
    public:
        enum class State { reading, resident, spare };
        // count bytes (at least one byte of memory is allocated), page-aligned so that uncached
        // reads land in them directly rather than through a bounce buffer.
        explicit TileBuffer(std::int64_t count);
        std::byte* pointer() const noexcept { return memory_.pointer(); }
        std::int64_t count() const noexcept { return count_; }
        State state = State::reading;

    private:
        AlignedBuffer memory_;
        std::int64_t count_;
    };

    struct Entry {
        std::shared_ptr<TileBuffer> buffer;
        std::int64_t readers = 0;
        std::uint64_t stamp = 0;
    };

    class StackScratch {
    public:
        explicit StackScratch(std::int64_t count);
        std::byte* pointer() const noexcept { return memory_.get(); }
        std::int64_t count() const noexcept { return count_; }

    private:
        std::unique_ptr<std::byte[]> memory_;
        std::int64_t count_;
    };

    // A scratch handed out by takeStackScratch: whether the pool lent its kept one (and takes it
    // back) and whether it was allocated for this call.
    struct LentScratch {
        std::shared_ptr<StackScratch> scratch;
        bool lent = false;
        bool fresh = false;
    };

    struct RetainedHost {
        std::int64_t spareEntryBuffers = 0;
        std::int64_t spareEntryBytes = 0;
        std::int64_t stackScratchBytes = 0;
        std::int64_t operandSpareBuffers = 0;
        std::int64_t operandSpareBytes = 0;
        friend bool operator==(const RetainedHost&, const RetainedHost&) = default;
    };

    // Where a lease copies one expert's runs: packed to base + row x packedStride, scales to
    // scaleRegionBase + row x scaleStride.
    struct CopyTarget {
        std::byte* base = nullptr;
        std::int64_t row = 0;
        std::int64_t packedStride = 0;
        std::int64_t scaleStride = 0;
        std::byte* scaleRegionBase = nullptr;
    };

    // Reads one request into a destination of exactly the entry's bytes.
    using ReadFunction =
        std::function<void(const Request& request, bool verify, std::byte* destination, std::int64_t bytes)>;

    struct Configuration {
        std::int64_t slots = 1;
        std::int64_t workers = 1;
        // The owner's open: a file reference to an open read-only descriptor; may throw.
        ModelFileAccess::Opener open;
        bool verifiesTileDigests = false;
        std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting;
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        // Most spare entry buffers kept, 0...workers + 1; absent: workers + 1.
        std::optional<std::int64_t> spareEntryLimit;
        std::int64_t stackScratchLimitBytes = 0;
        std::shared_ptr<DeepSeekV41ExpertReadTimings> readTimings;
        // Seams for tests. The queue background reads run on (absent: the pool's own concurrent
        // queue of `workers` threads); the positional read of readTile (absent: pread(2)); the whole
        // read of one request (absent: readTile with the open function and the positional read).
        std::shared_ptr<Executor> queue;
        v41experts::PositionalRead positionalRead;
        ReadFunction read;
    };

    // Throws DeepSeekV41Error (experts) for fewer than one slot or worker, or a spare limit or
    // scratch limit out of range.
    static std::shared_ptr<DeepSeekV41ExpertTilePool> create(Configuration configuration);
    ~DeepSeekV41ExpertTilePool();
    DeepSeekV41ExpertTilePool(const DeepSeekV41ExpertTilePool&) = delete;
    DeepSeekV41ExpertTilePool& operator=(const DeepSeekV41ExpertTilePool&) = delete;

    // Reads one request: opens the container, checks its header against the request's tile stride,
    // reads the whole tile (and checks its digest) or the expert's two runs, and closes the file.
    static void readTile(const Request& request, bool verify, std::byte* destination, std::int64_t destinationBytes,
                         const ModelFileAccess::Opener& open, DeepSeekV41ExpertReadTimings* timings,
                         const v41experts::PositionalRead& positionalRead);
    // The same read through containers kept open (the pool's own reads): a container is opened and
    // its header parsed on its first read only, and let go after any failed read.
    static void readTile(const Request& request, bool verify, std::byte* destination, std::int64_t destinationBytes,
                         ExpertContainerFiles& files, DeepSeekV41ExpertReadTimings* timings,
                         const v41experts::PositionalRead& positionalRead);

    // Starts background reads of at most slots - 1 requests that are neither resident nor in flight.
    void schedule(const std::vector<Request>& requests);
    // Lease the request's entry and copy one expert's packed and scale runs; the copy's nanoseconds
    // are added to `copyNanoseconds`. The checked form names experts[row] when a run does not lie
    // inside the entry; the plain form names the row.
    void copyRuns(const Request& request, const CopyTarget& target, std::uint64_t& copyNanoseconds);
    void copyCheckedRuns(const Request& request, const CopyTarget& target, const std::vector<std::int64_t>& experts,
                         std::uint64_t& copyNanoseconds);
    // Lease the request's entry and hand its bytes to `body`; returns what the body returns.
    void withEntry(const Request& request, const std::function<void(std::span<const std::byte> bytes)>& body);
    template <class Body>
    requires(!std::is_void_v<std::invoke_result_t<Body&, std::span<const std::byte>>>)
        std::invoke_result_t<Body&, std::span<const std::byte>> withEntry(const Request& request, Body body) {
        std::optional<std::invoke_result_t<Body&, std::span<const std::byte>>> result;
        withEntry(request, std::function<void(std::span<const std::byte>)>(
                               [&](std::span<const std::byte> bytes) { result.emplace(body(bytes)); }));
        return std::move(*result);
    }

    // An entry's bytes leased for as long as any copy of `hold` lives: the entry is not evicted
    // meanwhile, so arrays may wrap the bytes in place.
    struct HeldEntry {
        std::span<const std::byte> bytes;
        std::shared_ptr<const void> hold;
    };
    // Leases the request's entry (read on demand when it is neither resident nor in flight) until
    // the returned hold is dropped.
    HeldEntry holdEntry(const Request& request);

    LentScratch takeStackScratch(std::int64_t bytes);
    void returnStackScratch(const LentScratch& scratch);
    std::unique_ptr<AlignedBuffer> takeOperandBuffer(std::int64_t bytes);
    void recycleOperandBuffer(std::unique_ptr<AlignedBuffer> buffer);

    // Stops admitting and keeping anything: resident entries, spares, the scratch and operand
    // spares are let go; later leases are demand reads whose buffers are dropped after use.
    void shutdown();

    std::int64_t slots() const { return slots_; }
    std::int64_t readConcurrency() const { return readConcurrency_; }
    bool verifiesTileDigests() const { return verifiesTileDigests_; }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const { return phaseAccounting_; }
    std::int64_t tileStrideBytes() const;
    std::int64_t tileReads() const { return tileReads_.load(); }
    std::int64_t tileHits() const { return tileHits_.load(); }
    std::int64_t tileBufferAllocations() const;
    std::int64_t tileBufferReuses() const;
    std::int64_t stackScratchAllocations() const;
    std::int64_t stackScratchReuses() const;
    std::int64_t liveTileBufferCount() const;
    std::int64_t residentCount() const;
    // Resident entries with a reader, and keys being read.
    std::int64_t leasedEntryCount() const;
    std::int64_t inFlightCount() const;
    std::int64_t spareEntryCount() const;
    DeepSeekV41ExpertCountingPhase phase() const;
    void setPhase(DeepSeekV41ExpertCountingPhase phase);
    DeepSeekV41ExpertTileCounts counts(DeepSeekV41ExpertCountingPhase phase) const;
    // slots x the entry size (0 before the first admission).
    std::int64_t entryCapacityBytes() const;
    RetainedHost retainedHost() const;
    RetainedHost peakRetainedHost() const;
    // Spare entry bytes + kept scratch bytes + spare operand bytes; refused on overflow.
    std::int64_t retainedBytes() const;

    // Containers the pool's own reads hold open (0 with a read seam or after shutdown).
    std::int64_t openContainerCount() const { return files_ ? files_->openCount() : 0; }

private:
    explicit DeepSeekV41ExpertTilePool(Configuration configuration);

    static void checkDestination(const Request& request, bool verify, const std::byte* destination,
                                 std::int64_t destinationBytes);
    static void readFromOpen(const Request& request, bool verify, std::byte* destination, int descriptor,
                             const QuantizedTileContainer::Layout& layout, std::uint64_t headerNanoseconds,
                             DeepSeekV41ExpertReadTimings* timings, const v41experts::PositionalRead& positionalRead);

    static void backgroundRead(const std::weak_ptr<DeepSeekV41ExpertTilePool>& weak, const Request& request,
                               std::uint64_t enqueued);
    std::shared_ptr<TileBuffer> readEntry(const Request& request, bool onDemand);
    std::shared_ptr<TileBuffer> takeTileBuffer(std::int64_t bytes);
    // A leased entry's buffer, and whether it is resident (its lease ends by key) or was read
    // beside the pool (it is recycled at the end).
    struct Acquired {
        std::shared_ptr<TileBuffer> buffer;
        bool admitted = false;
    };
    Acquired acquire(const Request& request);
    void endLease(const Key& key, const Acquired& acquired);
    // Leases the entry and calls use with its buffer; the lease ends however use leaves.
    void lease(const Request& request, const std::function<void(const TileBuffer&)>& use);
    void release(const Key& key);
    void copyOut(const Request& request, const TileBuffer& buffer, const CopyTarget& target, std::int64_t expert,
                 std::uint64_t& copyNanoseconds) const;
    // Lock held.
    bool admit(const Key& key, const std::shared_ptr<TileBuffer>& buffer);
    void recycle(const std::shared_ptr<TileBuffer>& buffer);

    const std::int64_t slots_;
    const std::int64_t workers_;
    const bool verifiesTileDigests_;
    const std::int64_t readConcurrency_;
    const std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting_;
    const std::shared_ptr<DeepSeekV41ExpertReadTimings> readTimings_;
    const std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    ReadFunction read_;
    // The containers of the pool's own reads (absent when a read seam replaces them).
    std::shared_ptr<ExpertContainerFiles> files_;

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::int64_t tileStrideBytes_ = 0;
    std::unordered_map<Key, Entry, KeyHash> resident_;
    std::unordered_set<Key, KeyHash> inFlight_;
    std::uint64_t clock_ = 0;
    bool shuttingDown_ = false;
    std::atomic<std::int64_t> tileReads_{0};
    std::atomic<std::int64_t> tileHits_{0};
    std::array<DeepSeekV41ExpertTileCounts, 2> phaseCounts_{};
    DeepSeekV41ExpertCountingPhase phase_ = DeepSeekV41ExpertCountingPhase::prefill;
    std::map<std::int64_t, std::vector<std::shared_ptr<TileBuffer>>> spareTileBuffers_;
    std::int64_t spareTileBufferCount_ = 0;
    std::int64_t spareTileBufferBytes_ = 0;
    std::int64_t liveTileBufferCount_ = 0;
    std::int64_t tileBufferAllocations_ = 0;
    std::int64_t tileBufferReuses_ = 0;
    const std::int64_t spareTileBufferLimit_;
    const std::int64_t stackScratchLimitBytes_;
    std::shared_ptr<StackScratch> stackScratch_;
    bool stackScratchLeased_ = false;
    std::int64_t stackScratchAllocations_ = 0;
    std::int64_t stackScratchReuses_ = 0;
    std::int64_t peakSpares_ = 0;
    std::int64_t peakSpareBytes_ = 0;
    std::int64_t peakStackScratch_ = 0;
    std::int64_t peakOperandSpareBytes_ = 0;
    std::map<std::int64_t, std::vector<std::unique_ptr<AlignedBuffer>>> spareOperandBuffers_;
    std::int64_t spareOperandCount_ = 0;
    std::int64_t spareOperandBytes_ = 0;

    Semaphore semaphore_;
    // Declared last, so that it is destroyed (its workers joined) before the state they touch.
    std::shared_ptr<Executor> queue_;
};

}  // namespace corvane
