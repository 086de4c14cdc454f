/*
 * Serves expert matrices out of preallocated slabs, reading a tile when the wanted key has no slot
 * yet. A gather finds or makes its projection's slab, acquires one slot per distinct key in tile
 * order, and returns row indices with a lease; the caller then records its outputs on that lease
 * as fences. A slot is reused once it has no lease, no running fill and no pending fence. Prefetch
 * claims slots under the same rules but leaves the reading to the queue. One mutex guards the slab
 * map, slots and phase counts, and it is released around slab creation, fence waits and fills, so
 * state is looked up again after each of these.
 */
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabPool.hpp"

#include <algorithm>
#include <thread>
#include <tuple>
#include <utility>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "platform/concurrency/ConcurrentQueue.hpp"
#include "platform/concurrency/Semaphore.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

using v41::expertsError;

namespace {

const char* const shutDownMessage = "expert slab: the pool has been shut down";

std::string projectionText(DeepSeekV41ExpertProjection projection) { return std::string(rawValue(projection)); }

// Returns 0 when the clock reads no later than the start, because the unsigned subtraction would
// otherwise wrap to a huge duration.
std::uint64_t elapsedSince(std::uint64_t started) {
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    return now > started ? now - started : 0;
}

// Compares tile first, then half. Gather and prefetch both sort with it, so their fills are issued
// in ascending tile order.
bool sortsBefore(const DeepSeekV41ExpertPlacement& a, const DeepSeekV41ExpertPlacement& b) {
    return std::tie(a.tile, a.half) < std::tie(b.tile, b.half);
}

}  // namespace

// Keys are equivalent when all four fields match, and that equivalence is what makes two requests
// share one slot in the maps and sets using this order.
bool DeepSeekV41ExpertSlabPool::KeyOrder::operator()(const Key& a, const Key& b) const {
    return std::tie(a.unit, a.projection, a.tile, a.half) < std::tie(b.unit, b.projection, b.tile, b.half);
}

// Stores a weak reference to the output's descriptor plus its id, so recording a fence does not
// extend the life of the output or its graph.
DeepSeekV41ExpertSlabPool::Fence DeepSeekV41ExpertSlabPool::Fence::of(const tensor::array& output) {
    return Fence{output.desc_ptr(), output.id()};
}

bool DeepSeekV41ExpertSlabPool::Fence::done() const {
    // Checked before taking a reference, so that a pruning under the pool's lock rarely ends up
    // holding the last reference to a graph it would then free there.
    if (node.expired()) return true;
    const std::shared_ptr<tensor::ArrayDesc> alive = node.lock();
    if (!alive) return true;
    // The acquire load pairs with the thread that publishes the status. A failed output counts as
    // done too, since nothing will read the rows on its behalf any more.
    const tensor::ArrayStatus status = alive->status.load(std::memory_order_acquire);
    return status == tensor::ArrayStatus::available || status == tensor::ArrayStatus::failed;
}

// ---- Construction ---------------------------------------------------------------------------------

std::shared_ptr<DeepSeekV41ExpertSlabPool> DeepSeekV41ExpertSlabPool::make(Options options) {
    if (options.slotsPerProjection < 1 || options.workers < 1 || options.expertsPerTile < 1) {
        throw expertsError("an expert slab needs at least one slot, one worker and one expert a tile; got " +
                           std::to_string(options.slotsPerProjection) + ", " + std::to_string(options.workers) +
                           " and " + std::to_string(options.expertsPerTile));
    }
    // The constructor is private, which rules out make_shared. The pool has to live in a
    // shared_ptr because gather calls shared_from_this and prefetch calls weak_from_this.
    return std::shared_ptr<DeepSeekV41ExpertSlabPool>(new DeepSeekV41ExpertSlabPool(std::move(options)));
}

// With digest checks a slot holds a whole tile, otherwise a single expert. For 8 slots and 2
// experts per tile, a slab has 16 rows when digests are verified and 8 when they are not.
DeepSeekV41ExpertSlabPool::DeepSeekV41ExpertSlabPool(Options options)
    : slotsPerProjection_(options.slotsPerProjection),
      membersPerSlot_(options.verifiesTileDigests ? options.expertsPerTile : 1),
      verifiesTileDigests_(options.verifiesTileDigests),
      fill_(std::move(options.fill)),
      readAccounting_(std::move(options.readAccounting)),
      phaseAccounting_(std::move(options.phaseAccounting)),
      storageSeam_(std::move(options.storageSeam)),
      semaphore_(std::make_unique<Semaphore>(options.workers)),
      queue_(std::move(options.executor)) {
    if (!queue_) {
        queue_ = std::make_shared<ConcurrentQueue>("corvane.v41-expert-slab", QoSClass::userInitiated,
                                                   static_cast<std::size_t>(options.workers));
    }
}

DeepSeekV41ExpertSlabPool::~DeepSeekV41ExpertSlabPool() {
    // A background fill holds the pool only while it runs; when it held the last reference, the
    // pool goes on the queue's own worker, which must not join itself: another thread releases
    // the queue once that worker has returned.
    if (queue_ && queue_->isCurrent() && queue_.use_count() == 1) {
        std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
    }
}

// ---- Reservation --------------------------------------------------------------------------------

std::optional<std::uint64_t> DeepSeekV41ExpertSlabPool::reservation(std::int64_t slots, std::int64_t membersPerSlot,
                                                                    std::int64_t packedBytes, std::int64_t scaleBytes,
                                                                    std::int64_t pageSize) {
    // Rejecting negative sizes here is also what makes the casts to unsigned in the final sum
    // lossless.
    if (slots < 0 || membersPerSlot < 0 || packedBytes < 0 || scaleBytes < 0 || pageSize < 1) return std::nullopt;
    const auto members = checkedMultiply(slots, membersPerSlot);
    const auto packedRegion = checkedMultiply(members, packedBytes);
    const auto scaleRegion = checkedMultiply(members, scaleBytes);
    if (!packedRegion || !scaleRegion) return std::nullopt;
    // Each region is rounded by itself before the sum. With 4 slots, 2 members, 3000 packed bytes,
    // 100 scale bytes and a 16384-byte page, the packed region of 24000 becomes 32768, the scale
    // region of 800 stays 800, and the result is 33568.
    const auto pageRounded = [pageSize](std::int64_t region) -> std::optional<std::int64_t> {
        return region <= pageSize ? std::optional<std::int64_t>(region) : roundUp(region, pageSize);
    };
    const auto packed = pageRounded(*packedRegion);
    const auto scale = pageRounded(*scaleRegion);
    if (!packed || !scale) return std::nullopt;
    return checkedAdd(static_cast<std::uint64_t>(*packed), static_cast<std::uint64_t>(*scale));
}

// ---- Slabs --------------------------------------------------------------------------------------

std::shared_ptr<DeepSeekV41ExpertSlabPool::Slab> DeepSeekV41ExpertSlabPool::slab(
    const DeepSeekV41ExpertPlacement& placement) {
    {
        const std::lock_guard<std::mutex> held(lock_);
        const auto found = slabs_.find(placement.projection);
        if (found != slabs_.end()) {
            std::shared_ptr<Slab> existing = found->second;
            checkSlab(*existing, placement);
            return existing;
        }
        // Shutdown empties the map, so calls made after it miss the lookup above and end here.
        if (shuttingDown_) throw expertsError(shutDownMessage);
    }
    // Made without the lock, so that other projections can go on gathering during the allocation.
    // Two threads may therefore both make a slab for the same projection.
    std::shared_ptr<Slab> made = makeSlab(placement.projection, placement, slotsPerProjection_ * membersPerSlot_,
                                          slotsPerProjection_, membersPerSlot_, storageSeam_);
    const std::lock_guard<std::mutex> held(lock_);
    // A shutdown while the slab was made keeps the pool empty; the slab goes with this call.
    if (shuttingDown_) throw expertsError(shutDownMessage);
    // If another thread stored its slab first, emplace leaves that one in place and the slab made
    // here is dropped on return. All callers thus share one slab per projection.
    const auto [stored, inserted] = slabs_.emplace(placement.projection, made);
    (void)inserted;
    return stored->second;
}

// Fills write at row offsets computed from the slab's byte sizes, so an expert of another size
// would land across row boundaries. The byte sizes are compared as well as the shape for that
// reason.
void DeepSeekV41ExpertSlabPool::checkSlab(const Slab& slab, const DeepSeekV41ExpertPlacement& placement) {
    if (placement.projection == slab.projection && placement.rows == slab.outFeatures &&
        placement.columns == slab.inFeatures && placement.packedBytes == slab.packedBytes &&
        placement.scaleBytes == slab.scaleBytes) {
        return;
    }
    throw expertsError("expert slab: " + projectionText(slab.projection) + "'s slab is [" +
                       std::to_string(slab.outFeatures) + ", " + std::to_string(slab.inFeatures) + "]; expert " +
                       std::to_string(placement.expert) + " is [" + std::to_string(placement.rows) + ", " +
                       std::to_string(placement.columns) + "]");
}

// ---- Fences -------------------------------------------------------------------------------------

std::uint64_t DeepSeekV41ExpertSlabPool::waitForFences(const std::vector<Fence>& fences) {
    // Must be called without lock_, which is taken again below and is not recursive. The time
    // returned lets a gather subtract fence waits from its own I/O wait.
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    std::vector<tensor::array> pending;
    for (const Fence& fence : fences) {
        // Locking the weak reference keeps the output alive for the wait. Expired fences are
        // skipped, as a destroyed output needs no rows.
        if (std::shared_ptr<tensor::ArrayDesc> alive = fence.node.lock()) pending.emplace_back(std::move(alive));
    }
    if (!pending.empty()) {
        // Outputs are lazy and may not have been scheduled yet; waiting on one that nobody started
        // would not end.
        tensor::async_eval(pending);
        // A failed output no longer reads the rows; its error belongs to whoever evaluates it.
        for (const tensor::array& output : pending) {
            try {
                tensor::detail::wait_for(output);
            } catch (...) {}
        }
    }
    // Drops the references taken above while lock_ is free, so a graph whose last reference was
    // held here is not destroyed under the lock.
    pending.clear();
    const std::uint64_t elapsed = elapsedSince(started);
    if (phaseAccounting_) phaseAccounting_->add(DeepSeekV4PhaseAccounting::Phase::gpuWait, elapsed);
    {
        const std::lock_guard<std::mutex> held(lock_);
        // Counts calls, not fences: waiting for five outputs at once adds one.
        fenceCompletions_.fetch_add(1, std::memory_order_relaxed);
    }
    return elapsed;
}

// Takes out just the fences that were waited for; those added to the slots while the lock was
// released stay. The caller holds the pool's lock.
void DeepSeekV41ExpertSlabPool::removeFences(const std::vector<Fence>& completed, Slab& slab) {
    for (Slot& slot : slab.slots) {
        std::erase_if(slot.fences, [&](const Fence& fence) {
            return std::any_of(completed.begin(), completed.end(), [&](const Fence& done) {
                // The id alone could match a later output that reuses the memory of a destroyed
                // one. Neither owner_before holding means both weak references share a control
                // block, a test that also works after they have expired.
                return done.id == fence.id && !done.node.owner_before(fence.node) &&
                       !fence.node.owner_before(done.node);
            });
        });
    }
}

// Requires lock_ to be held. Without this sweep, slots that are not looked at for a long time
// would keep collecting finished fences.
void DeepSeekV41ExpertSlabPool::pruneFencesLocked() {
    for (auto& entry : slabs_) {
        for (Slot& slot : entry.second->slots) std::erase_if(slot.fences, [](const Fence& f) { return f.done(); });
    }
}

void DeepSeekV41ExpertSlabPool::addFence(const tensor::array& output, Slab& slab,
                                         const std::vector<std::int64_t>& slots) {
    // The same fence goes into each listed slot, so the output blocks reuse of all of them until
    // it is done.
    const Fence fence = Fence::of(output);
    const std::lock_guard<std::mutex> held(lock_);
    for (const std::int64_t slot : slots) slab.slots[static_cast<std::size_t>(slot)].fences.push_back(fence);
}

// Counts per slot, so one pending output recorded on three slots contributes three.
std::int64_t DeepSeekV41ExpertSlabPool::pendingFences() const {
    const std::lock_guard<std::mutex> held(lock_);
    std::int64_t count = 0;
    for (const auto& entry : slabs_) {
        for (const Slot& slot : entry.second->slots) {
            count += std::count_if(slot.fences.begin(), slot.fences.end(), [](const Fence& f) { return !f.done(); });
        }
    }
    return count;
}

// ---- Slots --------------------------------------------------------------------------------------

std::optional<std::int64_t> DeepSeekV41ExpertSlabPool::chooseVictim(std::unique_lock<std::mutex>& held, Slab& slab,
                                                                    const std::set<std::int64_t>& excluded,
                                                                    std::uint64_t& waited) {
    // Returns with the lock held and a slot that has no pending fence, or nothing when all slots
    // are excluded, leased or filling. The lock may have been released in between, so callers must
    // check the key map and the shutdown flag again.
    while (true) {
        std::optional<std::int64_t> chosen;
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(slab.slots.size()); ++i) {
            const Slot& slot = slab.slots[static_cast<std::size_t>(i)];
            if (excluded.contains(i) || slot.leases != 0 || slot.filling) continue;
            if (!chosen) {
                chosen = i;
                continue;
            }
            const Slot& best = slab.slots[static_cast<std::size_t>(*chosen)];
            // False orders before true, so an empty slot wins over an occupied one, and among
            // equals the older stamp wins. Given (occupied, 5), (occupied, 3) and (empty, 9), the
            // third is chosen; on a full tie the lower index stays.
            if (std::make_pair(slot.key.has_value(), slot.stamp) < std::make_pair(best.key.has_value(), best.stamp)) {
                chosen = i;
            }
        }
        if (!chosen) return std::nullopt;
        Slot& victim = slab.slots[static_cast<std::size_t>(*chosen)];
        std::erase_if(victim.fences, [](const Fence& f) { return f.done(); });
        if (victim.fences.empty()) return chosen;
        // Copied because other threads may change the slot's own list once the lock is released.
        const std::vector<Fence> fences = victim.fences;
        held.unlock();
        waited += waitForFences(fences);
        held.lock();
        // The choice is made afresh on the next pass, since another thread may have leased or
        // refilled this slot during the wait.
        removeFences(fences, slab);
    }
}

// Keeps the slots and the key map inverse to each other: the old key's entry goes before the new
// one is written, or a later lookup of the old key would find the new expert's rows.
void DeepSeekV41ExpertSlabPool::assign(std::int64_t slot, const Key& key, Slab& slab) {
    Slot& target = slab.slots[static_cast<std::size_t>(slot)];
    if (target.key) slab.slotOfKey.erase(*target.key);
    target.key = key;
    slab.slotOfKey[key] = slot;
    target.stamp = ++clock_;
}

void DeepSeekV41ExpertSlabPool::clearSlot(std::int64_t slot, Slab& slab) {
    Slot& target = slab.slots[static_cast<std::size_t>(slot)];
    if (target.key) {
        const auto found = slab.slotOfKey.find(*target.key);
        // The entry is erased just when it still points at this slot, so a mapping to another slot
        // survives.
        if (found != slab.slotOfKey.end() && found->second == slot) slab.slotOfKey.erase(found);
    }
    target.key.reset();
}

// Needs lock_ held, because the phase counts are plain integers. The read is credited to the phase
// current when the fill finishes, which for a background fill may differ from the phase that asked
// for it.
void DeepSeekV41ExpertSlabPool::countRead(std::int64_t bytes) {
    tileReads_.fetch_add(1, std::memory_order_relaxed);
    ++phaseCounts_[static_cast<std::size_t>(phase_)].reads;
    if (readAccounting_)
        readAccounting_->recordExpertRead(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)));
}

// Returns a slot holding the request's key with one lease added. Each wait or lost race goes back
// to the top, so the shutdown flag and the key map are read again before anything is decided.
std::int64_t DeepSeekV41ExpertSlabPool::acquire(std::unique_lock<std::mutex>& held, const Request& request, Slab& slab,
                                                const std::vector<std::int64_t>& heldSlots, std::uint64_t& waited) {
    while (true) {
        if (shuttingDown_) throw expertsError(shutDownMessage);
        const auto hit = slab.slotOfKey.find(request.key);
        if (hit != slab.slotOfKey.end()) {
            const std::int64_t index = hit->second;
            Slot& slot = slab.slots[static_cast<std::size_t>(index)];
            if (slot.filling) {
                // Another fill is already reading this key, so wait for it instead of reading
                // twice. If that fill fails the key disappears from the map, and the next pass
                // reads it here.
                condition_.wait(held);
                continue;
            }
            std::erase_if(slot.fences, [](const Fence& f) { return f.done(); });
            // A slot that already holds the key is also handed out only after its pending outputs
            // are done.
            if (!slot.fences.empty()) {
                const std::vector<Fence> fences = slot.fences;
                held.unlock();
                waited += waitForFences(fences);
                held.lock();
                removeFences(fences, slab);
                continue;
            }
            ++slot.leases;
            slot.stamp = ++clock_;
            // A request that waited for another thread's fill or a prefetch ends up here as well
            // and counts as a hit; the read was counted by whoever did it.
            tileHits_.fetch_add(1, std::memory_order_relaxed);
            ++phaseCounts_[static_cast<std::size_t>(phase_)].hits;
            return index;
        }
        const std::set<std::int64_t> excluded(heldSlots.begin(), heldSlots.end());
        const std::optional<std::int64_t> victim = chooseVictim(held, slab, excluded, waited);
        if (shuttingDown_) throw expertsError(shutDownMessage);
        if (!victim) {
            // A running fill may leave its slot free when it ends, as background fills hold no
            // lease, so waiting can help. With no fill running, the remaining slots are leased and
            // the request fails at once.
            if (std::any_of(slab.slots.begin(), slab.slots.end(), [](const Slot& s) { return s.filling; })) {
                condition_.wait(held);
                continue;
            }
            const auto leased =
                std::count_if(slab.slots.begin(), slab.slots.end(), [](const Slot& s) { return s.leases > 0; });
            throw expertsError("expert slab: " + projectionText(slab.projection) + " has " +
                               std::to_string(slotsPerProjection_) + " slots, " + std::to_string(leased) +
                               " of them held by operands still alive; one more expert does not fit. A gather "
                               "needs at most expertsPerToken slots of one projection at a time");
        }
        // chooseVictim may have released the lock, and another thread may have placed this key
        // meanwhile. Assigning it again would leave two slots claiming one key.
        if (slab.slotOfKey.contains(request.key)) continue;
        assign(*victim, request.key, slab);
        Slot& slot = slab.slots[static_cast<std::size_t>(*victim)];
        // Both marks are set before the lock is released: the filling flag makes lookups of this
        // key wait and keeps the slot from being chosen, and the lease carries that protection on
        // after the fill.
        slot.filling = true;
        slot.leases = 1;
        held.unlock();
        // Slot 3 with 2 members per slot starts at row 6, so the packed bytes go to packedBase
        // plus 6 times packedBytes.
        const std::int64_t row = *victim * membersPerSlot_;
        std::exception_ptr failure;
        std::int64_t bytes = 0;
        try {
            bytes = fill_(request, verifiesTileDigests_, membersPerSlot_, slab.packedBase + row * slab.packedBytes,
                          slab.scaleBase + row * slab.scaleBytes, true);
        } catch (...) {
            // Held back until the lock is retaken, because the slot must be emptied and the
            // waiters woken before the error leaves; otherwise they would wait on a fill that has
            // ended.
            failure = std::current_exception();
        }
        held.lock();
        slot.filling = false;
        if (failure) {
            slot.leases = 0;
            clearSlot(*victim, slab);
            condition_.notify_all();
            std::rethrow_exception(failure);
        }
        countRead(bytes);
        condition_.notify_all();
        return *victim;
    }
}

// ---- Gather and prefetch ------------------------------------------------------------------------

DeepSeekV41ExpertSlabPool::Gathered DeepSeekV41ExpertSlabPool::gather(const std::vector<Request>& requests) {
    if (requests.empty()) throw expertsError("expert slab: asked for no experts");
    const Projection projection = requests.front().key.projection;
    for (const Request& request : requests) {
        if (request.key.projection != projection) {
            throw expertsError("expert slab: one operand asked for more than one projection");
        }
    }
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    std::uint64_t waited = 0;
    const std::shared_ptr<Slab> slabOfProjection = slab(requests.front().placement);
    // Getting the slab compared at most the first placement with it, so every request is checked
    // before any slot is taken.
    for (const Request& request : requests) checkSlab(*slabOfProjection, request.placement);

    std::map<Key, const Request*, KeyOrder> distinct;
    // Repeated keys collapse to one entry, so each slot gets a single lease from this gather
    // however often its expert is requested.
    for (const Request& request : requests) distinct[request.key] = &request;
    std::vector<const Request*> ordered;
    for (const auto& entry : distinct) ordered.push_back(entry.second);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Request* a, const Request* b) { return sortsBefore(a->placement, b->placement); });

    std::vector<std::int64_t> heldSlots;
    std::map<Key, std::int64_t, KeyOrder> slotOf;
    {
        std::unique_lock<std::mutex> held(lock_);
        pruneFencesLocked();
        try {
            for (const Request* request : ordered) {
                const std::int64_t slot = acquire(held, *request, *slabOfProjection, heldSlots, waited);
                heldSlots.push_back(slot);
                slotOf[request->key] = slot;
            }
        } catch (...) {
            // No Lease object exists yet to give these back, so the slots acquired before the
            // failure are released by hand.
            for (const std::int64_t slot : heldSlots) {
                Slot& entry = slabOfProjection->slots[static_cast<std::size_t>(slot)];
                entry.leases = std::max<std::int64_t>(entry.leases - 1, 0);
            }
            condition_.notify_all();
            throw;
        }
    }
    if (phaseAccounting_) {
        const std::uint64_t elapsed = elapsedSince(started);
        // Fence waits were already booked as gpuWait, so they are taken out here: 10 ms in total
        // with 4 ms on fences leaves 6 ms of I/O wait.
        phaseAccounting_->add(DeepSeekV4PhaseAccounting::Phase::expertIOWait, elapsed > waited ? elapsed - waited : 0);
    }
    std::vector<std::int32_t> rows;
    rows.reserve(requests.size());
    for (const Request& request : requests) {
        const std::int64_t member = verifiesTileDigests_ ? request.placement.half : 0;
        // One row per request, duplicates included, in the caller's order. With digests on and 2
        // members per slot, half 1 of slot 3 is row 7; with digests off a slot is one row, so the
        // row equals the slot.
        rows.push_back(static_cast<std::int32_t>(slotOf.at(request.key) * membersPerSlot_ + member));
    }
    // From here the lease owns the slot counts. It holds both the pool and the slab, so the rows
    // outlive a shutdown for as long as the lease does.
    auto lease = std::make_shared<Lease>(shared_from_this(), slabOfProjection, std::move(heldSlots));
    return Gathered{slabOfProjection->weights, std::move(rows), std::move(lease)};
}

void DeepSeekV41ExpertSlabPool::prefetch(const std::vector<Request>& requests) {
    std::vector<const Request*> ordered;
    for (const Request& request : requests) ordered.push_back(&request);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Request* a, const Request* b) { return sortsBefore(a->placement, b->placement); });

    // Slots already holding a requested key are collected first and kept from eviction, so that
    // fetching one expert of this batch does not throw out another. With 2 slots, A held and B
    // missing, B can take just the slot without A.
    std::map<Projection, std::set<std::int64_t>> protectedSlots;
    {
        const std::lock_guard<std::mutex> held(lock_);
        pruneFencesLocked();
        for (const Request* request : ordered) {
            const auto found = slabs_.find(request->key.projection);
            if (found == slabs_.end()) continue;
            Slab& slab = *found->second;
            const auto hit = slab.slotOfKey.find(request->key);
            if (hit == slab.slotOfKey.end()) continue;
            protectedSlots[request->key.projection].insert(hit->second);
            slab.slots[static_cast<std::size_t>(hit->second)].stamp = ++clock_;
        }
    }

    struct Planned {
        const Request* request;
        std::shared_ptr<Slab> slab;
        std::int64_t slot;
    };
    std::vector<Planned> planned;
    std::set<Key, KeyOrder> seen;
    for (const Request* request : ordered) {
        if (!seen.insert(request->key).second) continue;
        std::shared_ptr<Slab> slabOfProjection;
        try {
            slabOfProjection = slab(request->placement);
        } catch (...) {
            continue;
        }
        std::unique_lock<std::mutex> held(lock_);
        if (shuttingDown_) break;
        if (slabOfProjection->slotOfKey.contains(request->key)) continue;
        // Required by chooseVictim but not used; waitForFences has already reported that time as
        // gpuWait.
        std::uint64_t discarded = 0;
        std::set<std::int64_t>& guarded = protectedSlots[request->key.projection];
        const std::optional<std::int64_t> victim = chooseVictim(held, *slabOfProjection, guarded, discarded);
        // The lock may have been released while choosing, so shutdown and the key are tested again
        // before the slot is claimed.
        if (!victim || shuttingDown_ || slabOfProjection->slotOfKey.contains(request->key)) continue;
        assign(*victim, request->key, *slabOfProjection);
        // Set before the fill is queued, so a gather wanting this key waits for it rather than
        // starting a second read.
        slabOfProjection->slots[static_cast<std::size_t>(*victim)].filling = true;
        guarded.insert(*victim);
        planned.push_back(Planned{request, slabOfProjection, *victim});
    }

    // A weak reference lets the pool go away while fills are still queued; those then do nothing.
    // The slab is captured strongly and the request by value, since the caller's vector may be
    // gone by the time the task runs.
    const std::weak_ptr<DeepSeekV41ExpertSlabPool> weakPool = weak_from_this();
    for (const Planned& item : planned) {
        queue_->async([weakPool, request = *item.request, slab = item.slab, slot = item.slot] {
            if (const std::shared_ptr<DeepSeekV41ExpertSlabPool> pool = weakPool.lock()) {
                pool->backgroundFill(request, slab, slot);
            }
        });
    }
}

void DeepSeekV41ExpertSlabPool::backgroundFill(const Request& request, const std::shared_ptr<Slab>& slab,
                                               std::int64_t slot) {
    // Bounds concurrent background fills to the configured workers even when the supplied executor
    // runs more tasks at once.
    semaphore_->wait();
    const std::int64_t row = slot * membersPerSlot_;
    bool failed = false;
    std::int64_t bytes = 0;
    try {
        bytes = fill_(request, verifiesTileDigests_, membersPerSlot_, slab->packedBase + row * slab->packedBytes,
                      slab->scaleBase + row * slab->scaleBytes, false);
    } catch (...) {
        failed = true;  // the slot is left empty; the next demand request reads the tile itself
    }
    {
        const std::lock_guard<std::mutex> held(lock_);
        // Cleared on success and failure alike, followed by the notify below, since gathers may be
        // waiting on this slot. No lease is left behind, so the slot can be evicted right away.
        slab->slots[static_cast<std::size_t>(slot)].filling = false;
        if (failed) {
            clearSlot(slot, *slab);
        } else {
            countRead(bytes);
        }
        condition_.notify_all();
    }
    semaphore_->signal();
}

// ---- Leases -------------------------------------------------------------------------------------

DeepSeekV41ExpertSlabPool::Lease::Lease(std::shared_ptr<DeepSeekV41ExpertSlabPool> pool, std::shared_ptr<Slab> slab,
                                        std::vector<std::int64_t> slots)
    : pool_(std::move(pool)), slab_(std::move(slab)), slots_(std::move(slots)) {}

// Gives back the leases but leaves the fences in the slots, so outputs still pending go on
// protecting the rows after the operand is gone.
DeepSeekV41ExpertSlabPool::Lease::~Lease() { pool_->releaseLease(*slab_, slots_); }

void DeepSeekV41ExpertSlabPool::releaseLease(Slab& slab, const std::vector<std::int64_t>& slots) {
    const std::lock_guard<std::mutex> held(lock_);
    for (const std::int64_t slot : slots) {
        Slot& entry = slab.slots[static_cast<std::size_t>(slot)];
        entry.leases = std::max<std::int64_t>(entry.leases - 1, 0);
    }
    // Wakes threads blocked in acquire, which look again for a slot they can take.
    condition_.notify_all();
}

void DeepSeekV41ExpertSlabPool::Lease::waitForLatest() {
    if (latest_.empty()) return;
    std::vector<Fence> waiting;
    // The list is emptied before the wait, so a later call does not wait for the same outputs
    // again.
    waiting.swap(latest_);
    std::erase_if(waiting, [](const Fence& f) { return f.done(); });
    if (waiting.empty()) return;
    // The pool's lock is not held here, as waitForFences takes it itself.
    pool_->waitForFences(waiting);
    const std::lock_guard<std::mutex> held(pool_->lock_);
    removeFences(waiting, *slab_);
}

void DeepSeekV41ExpertSlabPool::Lease::addFence(const tensor::array& output) {
    // Recorded twice: in the lease's list for waitForLatest, and in the slots, where other gathers
    // and prefetches see it.
    latest_.push_back(Fence::of(output));
    pool_->addFence(output, *slab_, slots_);
}

// ---- Shutdown and accessors ---------------------------------------------------------------------

void DeepSeekV41ExpertSlabPool::shutdown() {
    // Declared outside the locked block so that the slabs are released after the lock. A slab
    // still held by a lease or a queued fill lives until that holder lets go.
    std::map<Projection, std::shared_ptr<Slab>> dropped;
    {
        const std::lock_guard<std::mutex> held(lock_);
        shuttingDown_ = true;
        dropped.swap(slabs_);
        condition_.notify_all();
    }
}

// Sums the slabs in the map with saturation instead of wrapping. After shutdown the result covers
// no slab, even if leases still keep some alive.
std::uint64_t DeepSeekV41ExpertSlabPool::reservedBytes() const {
    const std::lock_guard<std::mutex> held(lock_);
    SaturatingSum sum;
    for (const auto& entry : slabs_) sum.add(entry.second->reservedBytes);
    return sum.effectiveValue();
}

DeepSeekV41ExpertSlabPool::CountingPhase DeepSeekV41ExpertSlabPool::phase() const {
    const std::lock_guard<std::mutex> held(lock_);
    return phase_;
}

void DeepSeekV41ExpertSlabPool::setPhase(CountingPhase phase) {
    const std::lock_guard<std::mutex> held(lock_);
    phase_ = phase;
}

DeepSeekV41ExpertSlabPool::TileCounts DeepSeekV41ExpertSlabPool::counts(CountingPhase phase) const {
    const std::lock_guard<std::mutex> held(lock_);
    return phaseCounts_[static_cast<std::size_t>(phase)];
}

}  // namespace corvane
