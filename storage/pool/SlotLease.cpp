/*
 * Passes holders' calls on to the pool, which does the counting. The shared pool_ keeps the pool
 * alive for as long as the handle exists.
 */
#include "storage/pool/SlotLease.hpp"

#include <exception>

#include "storage/pool/BufferPool.hpp"

namespace corvane {

SlotLease::SlotLease(std::shared_ptr<BufferPool> pool, BufferSlot& slot, RegionDescriptor region, std::uint64_t epoch)
    : pool_(std::move(pool)), slot_(&slot), region_(region), epoch_(epoch) {}

SlotLease::~SlotLease() { pool_->noteLeaseDropped(*slot_, epoch_, region_); }

void SlotLease::retain() { pool_->retain(*slot_); }

void SlotLease::releaseOrThrow() { pool_->release(*slot_); }

// Same pool call as releaseOrThrow, but a failure becomes a recorded fault, so callers that cannot
// handle exceptions can use it.
void SlotLease::release() noexcept {
    try {
        pool_->release(*slot_);
    } catch (const std::exception& error) {
        pool_->recordFault(error.what());
    } catch (...) {
        pool_->recordFault("release failed with an error that carries no description");
    }
}

}  // namespace corvane
