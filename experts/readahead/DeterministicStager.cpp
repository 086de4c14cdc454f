/*
 * Holds at most one layer's submitted reads: enqueue puts them in, and waitFor, a newer enqueue or
 * stop takes them out. The mutex covers this slot and the counters, but waitFor gives it up while
 * it waits.
 */
#include "experts/readahead/DeterministicStager.hpp"

#include <algorithm>
#include <utility>

#include "experts/common/StickyByteCounters.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

void DeterministicStager::addBytes(std::uint64_t& counter, std::uint64_t amount) {
    stickyBytes::add(counter, amount, counters_.accountingOverflowed);
}

// The caller must hold lock_. Landed reads count as both staged and discarded, which keeps the
// account balanced; unfinished ones are cancelled and count as neither.
void DeterministicStager::drop(const std::string& reason) {
    if (!reads_) return;
    if (reads_->allLanded()) {
        addBytes(counters_.stagedBytes, reads_->tensorBytes());
        addBytes(counters_.discardedBytes, reads_->tensorBytes());
        counters_.stageReadSeconds += reads_->readSeconds();
    } else {
        reads_->cancel(reason);
    }
    reads_.reset();
    layer_.reset();
}

void DeterministicStager::enqueue(std::int64_t layer, std::unique_ptr<DenseLayerReads> reads) {
    std::lock_guard guard(lock_);
    if (finished_) return;
    drop("a later layer is staged instead");
    layer_ = layer;
    reads_ = std::move(reads);
}

DeterministicStager::Collected DeterministicStager::waitFor(std::int64_t layer) {
    std::unique_lock guard(lock_);
    Collected collected;
    if (!reads_) return collected;
    if (layer_ != layer) {
        const bool landed = reads_->allLanded();
        // Taken before drop, which destroys the reads.
        collected.discardedBytes = landed ? reads_->tensorBytes() : 0;
        drop("another layer was fetched");
        return collected;
    }
    // Emptying the slot first means a failed read is thrown once, and the wait can run without the
    // lock.
    std::unique_ptr<DenseLayerReads> reads = std::move(reads_);
    layer_.reset();
    // Other threads can read the counters while the reads land.
    guard.unlock();
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    auto staged = std::make_unique<StagedLayer>();
    staged->layer = layer;
    try {
        reads->waitAll();
        collected.waitSeconds = MonotonicClock::secondsSince(start);
        for (const std::string& name : reads->names()) staged->tensors.insert_or_assign(name, reads->take(name));
    } catch (const std::exception& error) {
        guard.lock();
        ++counters_.errorCount;
        if (!counters_.firstError) counters_.firstError = error.what();
        throw;
    }
    guard.lock();
    const std::uint64_t bytes = staged->ownedBytes();
    staged->bytesRead = reads->tensorBytes();
    addBytes(counters_.stagedBytes, bytes);
    // The largest single collected layer, not a running total.
    counters_.peakStagedBytes = std::max(counters_.peakStagedBytes, bytes);
    counters_.stageReadSeconds += reads->readSeconds();
    collected.layer = std::move(staged);
    return collected;
}

void DeterministicStager::stop() {
    std::lock_guard guard(lock_);
    finished_ = true;
    drop("staging stopped");
}

DeterministicStager::Counters DeterministicStager::counters() const {
    std::lock_guard guard(lock_);
    Counters counters = counters_;
    return counters;
}

}  // namespace corvane
