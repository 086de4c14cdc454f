// The expert slab pool: per projection one preallocated pair of arrays (the slab) whose leading
// axis holds a fixed number of expert matrices. Expert bytes are read from the tile containers
// straight into the slab's storage and gathers read the slab in place through row indices. The
// pool assigns experts to slots (least recently used first), keeps rows that pending computations
// still read from being overwritten (leases, and fences held weakly: an output that was evaluated
// or destroyed no longer holds its rows), fills missing experts on demand or ahead of time on its
// own queue, and counts reads and hits per counting phase.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "deepseek-v41/experts/DeepSeekV41GatherOperand.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTileCounts.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;
class DeepSeekV4ReadAccounting;
class Executor;
class Semaphore;

class DeepSeekV41ExpertSlabPool : public std::enable_shared_from_this<DeepSeekV41ExpertSlabPool> {
public:
    using Projection = DeepSeekV41ExpertProjection;

    // Which experts a slot holds: a unit's projection tile, whole (no half) or one expert of it.
    using Key = DeepSeekV41ExpertTilePool::Key;
    struct KeyOrder {
        bool operator()(const Key& a, const Key& b) const;
    };
    using CountingPhase = DeepSeekV41ExpertCountingPhase;
    using TileCounts = DeepSeekV41ExpertTileCounts;

    struct Request {
        Key key;
        DeepSeekV41ExpertPlacement placement;
    };

    // Reads the experts of one slot into slab storage and returns the bytes read: the whole tile
    // (`members` experts, digest-checked) when `verifies`, else the one expert's runs. `onDemand`
    // says whether a gather waits for it (a background fill when false).
    using Fill = std::function<std::int64_t(const Request& request, bool verifies, std::int64_t members,
                                            std::byte* packedDestination, std::byte* scaleDestination, bool onDemand)>;
    // The array whose storage the slab's pointers address, given the evaluated slab array: the
    // array itself in production; tests substitute a copy to show the visibility check refuses it.
    using StorageSeam = std::function<tensor::array(const tensor::array& evaluated)>;

    // An output that reads a slot's rows, held weakly: done once evaluated or destroyed.
    struct Fence {
        std::weak_ptr<tensor::ArrayDesc> node;
        std::uintptr_t id = 0;
        static Fence of(const tensor::array& output);
        bool done() const;
    };

    struct Slot {
        std::optional<Key> key;
        bool filling = false;
        std::int64_t leases = 0;
        std::vector<Fence> fences;
        std::uint64_t stamp = 0;
    };

    // One projection's slab: the two arrays, their storage and the slots over their rows. Slots and
    // the key map are guarded by the pool's lock.
    struct Slab {
        Projection projection = Projection::gate;
        std::int64_t outFeatures = 0;
        std::int64_t inFeatures = 0;
        std::int64_t packedBytes = 0;
        std::int64_t scaleBytes = 0;
        std::int64_t rowCount = 0;
        std::uint64_t reservedBytes = 0;
        MXFP4Weights weights;
        std::byte* packedBase = nullptr;
        std::byte* scaleBase = nullptr;
        std::span<std::byte> packedView;
        std::span<std::byte> scaleView;
        std::vector<Slot> slots;
        std::map<Key, std::int64_t, KeyOrder> slotOfKey;
    };

    // The slots one gather acquired, one lease each while it lives, and the outputs of its operand
    // that were not waited for. Used by one thread at a time.
    class Lease final : public DeepSeekV41GatherOperandLease {
    public:
        Lease(std::shared_ptr<DeepSeekV41ExpertSlabPool> pool, std::shared_ptr<Slab> slab,
              std::vector<std::int64_t> slots);
        ~Lease() override;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        // Evaluates the outputs recorded so far (those still alive) and clears them from the fences.
        void waitForLatest() override;
        // Records the output in `latest` and in the fences of every slot of the lease.
        void addFence(const tensor::array& output) override;

        const std::shared_ptr<Slab>& slab() const { return slab_; }
        const std::vector<std::int64_t>& slots() const { return slots_; }

    private:
        std::shared_ptr<DeepSeekV41ExpertSlabPool> pool_;
        std::shared_ptr<Slab> slab_;
        std::vector<std::int64_t> slots_;
        std::vector<Fence> latest_;
    };

    struct Gathered {
        MXFP4Weights weights;
        std::vector<std::int32_t> rows;
        std::shared_ptr<Lease> lease;
    };

    struct Options {
        std::int64_t slotsPerProjection = 1;
        std::int64_t expertsPerTile = 1;
        std::int64_t workers = 1;
        bool verifiesTileDigests = false;
        Fill fill;
        std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting;
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        // Runs the background fills; a concurrent queue "corvane.v41-expert-slab" of `workers`
        // threads owned by the pool when absent (tests pass a manual executor).
        std::shared_ptr<Executor> executor;
        StorageSeam storageSeam;
    };

    // Refuses fewer than one slot, worker or expert per tile, naming the three in that order.
    static std::shared_ptr<DeepSeekV41ExpertSlabPool> make(Options options);
    ~DeepSeekV41ExpertSlabPool();
    DeepSeekV41ExpertSlabPool(const DeepSeekV41ExpertSlabPool&) = delete;
    DeepSeekV41ExpertSlabPool& operator=(const DeepSeekV41ExpertSlabPool&) = delete;

    // The bytes a slab of `slots` x `membersPerSlot` experts reserves: each region unchanged up to
    // one page and rounded up to whole pages beyond, the two added. Absent for a negative input, a
    // page size below 1 or an overflow.
    static std::optional<std::uint64_t> reservation(std::int64_t slots, std::int64_t membersPerSlot,
                                                    std::int64_t packedBytes, std::int64_t scaleBytes,
                                                    std::int64_t pageSize);

    // Acquires slots for the requests (all of one projection) and returns the slab's weights, one
    // slab row per request in request order, and the lease holding the slots.
    Gathered gather(const std::vector<Request>& requests);
    // Starts background fills of keys not yet held; never fails and never waits for a read.
    void prefetch(const std::vector<Request>& requests);
    // Records `output` against the listed slots of the slab.
    void addFence(const tensor::array& output, Slab& slab, const std::vector<std::int64_t>& slots);
    // Final: drops every slab and wakes every waiter; later gathers fail.
    void shutdown();
    // The existing slabs' reservations.
    std::uint64_t reservedBytes() const;

    std::int64_t slotsPerProjection() const { return slotsPerProjection_; }
    std::int64_t membersPerSlot() const { return membersPerSlot_; }
    bool verifiesTileDigests() const { return verifiesTileDigests_; }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const { return phaseAccounting_; }
    std::int64_t tileReads() const { return tileReads_.load(std::memory_order_relaxed); }
    std::int64_t tileHits() const { return tileHits_.load(std::memory_order_relaxed); }
    std::int64_t fenceCompletions() const { return fenceCompletions_.load(std::memory_order_relaxed); }
    CountingPhase phase() const;
    void setPhase(CountingPhase phase);
    TileCounts counts(CountingPhase phase) const;
    // Fences not yet done, over every slab (tests and diagnostics).
    std::int64_t pendingFences() const;

    // Makes a slab for the placement's projection (outside the pool): checks the placement is an
    // MXFP4 expert a slab row can hold, reserves, allocates and checks the storage is the arrays'.
    static std::shared_ptr<Slab> makeSlab(Projection projection, const DeepSeekV41ExpertPlacement& placement,
                                          std::int64_t rowCount, std::int64_t slots, std::int64_t members,
                                          const StorageSeam& storageSeam = {});

private:
    explicit DeepSeekV41ExpertSlabPool(Options options);

    std::shared_ptr<Slab> slab(const DeepSeekV41ExpertPlacement& placement);
    static void checkSlab(const Slab& slab, const DeepSeekV41ExpertPlacement& placement);
    std::optional<std::int64_t> chooseVictim(std::unique_lock<std::mutex>& held, Slab& slab,
                                             const std::set<std::int64_t>& excluded, std::uint64_t& waited);
    std::uint64_t waitForFences(const std::vector<Fence>& fences);
    static void removeFences(const std::vector<Fence>& completed, Slab& slab);
    void pruneFencesLocked();
    void assign(std::int64_t slot, const Key& key, Slab& slab);
    static void clearSlot(std::int64_t slot, Slab& slab);
    std::int64_t acquire(std::unique_lock<std::mutex>& held, const Request& request, Slab& slab,
                         const std::vector<std::int64_t>& heldSlots, std::uint64_t& waited);
    void countRead(std::int64_t bytes);
    void releaseLease(Slab& slab, const std::vector<std::int64_t>& slots);
    void backgroundFill(const Request& request, const std::shared_ptr<Slab>& slab, std::int64_t slot);

    const std::int64_t slotsPerProjection_;
    const std::int64_t membersPerSlot_;
    const bool verifiesTileDigests_;
    const Fill fill_;
    const std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting_;
    const std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    const StorageSeam storageSeam_;

    mutable std::mutex lock_;
    std::condition_variable condition_;
    std::map<Projection, std::shared_ptr<Slab>> slabs_;
    std::uint64_t clock_ = 0;
    bool shuttingDown_ = false;
    std::atomic<std::int64_t> tileReads_{0};
    std::atomic<std::int64_t> tileHits_{0};
    std::atomic<std::int64_t> fenceCompletions_{0};
    std::array<TileCounts, 2> phaseCounts_{};
    CountingPhase phase_ = CountingPhase::prefill;

    std::unique_ptr<Semaphore> semaphore_;
    std::shared_ptr<Executor> queue_;
};

}  // namespace corvane
