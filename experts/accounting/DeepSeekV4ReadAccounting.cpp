/*
 * Keeps running byte sums for dense reads, expert reads and pinned serves behind one mutex, and
 * copies them out as a value whose total and overflow flag are worked out at construction. A
 * recorded read adds to its sum under the lock and calls its observer only after the lock is
 * released. Route tallies share the mutex but come in through separate calls, so snapshot() and
 * routes() called in turn may describe two different moments.
 */
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"

#include <array>
#include <limits>
#include <memory>

namespace corvane {

DeepSeekV4ReadAccountingSnapshot::DeepSeekV4ReadAccountingSnapshot(std::uint64_t deterministicBytes,
                                                                   std::uint64_t expertBytes,
                                                                   std::uint64_t pinnedServedBytes, bool didOverflow)
    : deterministicBytesRead(deterministicBytes), expertBytesRead(expertBytes), pinnedServedBytes(pinnedServedBytes) {
    // Pinned bytes stay out of the total because no read delivered them: 100 dense, 50 expert and
    // 30 pinned bytes give a total of 150.
    const SaturatingSum total = saturatingSum(std::array{deterministicBytes, expertBytes});
    totalBytesRead = total.value;
    // The caller's flag is kept because a part that already saturated can still add up cleanly, as
    // the largest value plus 0 does.
    this->didOverflow = didOverflow || total.didOverflow;
}

bool DeepSeekV4ReadAccountingSnapshot::isBalanced() const {
    // A saturated figure is only a lower bound, so matching sums would prove nothing.
    if (didOverflow) return false;
    const auto sum = checkedSum(std::array{deterministicBytesRead, expertBytesRead});
    return sum && *sum == totalBytesRead;
}

bool DeepSeekV4ReadAccountingSnapshot::balances(std::uint64_t deterministicBytes, std::uint64_t expertBytes) const {
    return isBalanced() && deterministicBytesRead == deterministicBytes && expertBytesRead == expertBytes;
}

std::uint64_t DeepSeekV4ReadAccountingSnapshot::deterministicBytesServed() const {
    return saturatingSum(std::array{deterministicBytesRead, pinnedServedBytes}).value;
}

DeepSeekV4ReadAccounting::DeepSeekV4ReadAccounting(Observer successfulDeterministicReadObserver,
                                                   Observer successfulExpertReadObserver)
    : successfulDeterministicReadObserver_(std::move(successfulDeterministicReadObserver)),
      successfulExpertReadObserver_(std::move(successfulExpertReadObserver)) {}

void DeepSeekV4ReadAccounting::recordDeterministicRead(std::uint64_t byteCount) {
    {
        // The inner scope ends the lock before the observer runs; an observer that calls
        // snapshot() would otherwise deadlock on this non-recursive mutex.
        const std::lock_guard guard(lock_);
        deterministic_.add(byteCount);
    }
    if (successfulDeterministicReadObserver_) successfulDeterministicReadObserver_(byteCount);
}

void DeepSeekV4ReadAccounting::recordExpertRead(std::uint64_t byteCount) {
    {
        const std::lock_guard guard(lock_);
        expert_.add(byteCount);
    }
    if (byteCount > 0 && successfulExpertReadObserver_) successfulExpertReadObserver_(byteCount);
}

void DeepSeekV4ReadAccounting::saturateExpertBytes() {
    const std::lock_guard guard(lock_);
    // Value and flag are set together: the flag is what makes later snapshots fail isBalanced().
    expert_.value = std::numeric_limits<std::uint64_t>::max();
    expert_.didOverflow = true;
}

void DeepSeekV4ReadAccounting::recordPinnedServed(std::uint64_t byteCount) {
    const std::lock_guard guard(lock_);
    pinnedServed_.add(byteCount);
}

void DeepSeekV4ReadAccounting::recordDeterministicRoute(bool direct, std::uint64_t byteCount) {
    // A tally of one read, with only the chosen route's two fields set, goes through the same
    // addition as whole expert tallies. A direct read of 4096 bytes adds 1 to directReadCount and
    // 4096 to directBytes.
    UncachedReadRoutes one;
    (direct ? one.directReadCount : one.cacheDroppedReadCount) = 1;
    (direct ? one.directBytes : one.cacheDroppedBytes) = byteCount;
    const std::lock_guard guard(lock_);
    addUncachedRoutes(routes_.dense, one);
}

void DeepSeekV4ReadAccounting::recordExpertRoutes(const UncachedReadRoutes& routes) {
    const std::lock_guard guard(lock_);
    addUncachedRoutes(routes_.expert, routes);
}

WeightReadRoutes DeepSeekV4ReadAccounting::routes() const {
    const std::lock_guard guard(lock_);
    return routes_;
}

DeepSeekV4ReadAccountingSnapshot DeepSeekV4ReadAccounting::snapshot() const {
    // One lock spans all three sums and their flags, so the figures belong to the same moment.
    const std::lock_guard guard(lock_);
    return DeepSeekV4ReadAccountingSnapshot(
        deterministic_.value, expert_.value, pinnedServed_.value,
        deterministic_.didOverflow || expert_.didOverflow || pinnedServed_.didOverflow);
}

std::function<void(std::uint64_t)> DeepSeekV4ReadAccounting::expertReadRecorder(
    std::shared_ptr<DeepSeekV4ReadAccounting> accounting) {
    return [accounting = std::move(accounting)](std::uint64_t byteCount) { accounting->recordExpertRead(byteCount); };
}

}  // namespace corvane
