/*
 * Collects read counters from concurrent callers and turns them into averages. Each record or add
 * call updates its fields under the mutex, snapshot() copies them into an array of doubles in one
 * locked step, and summary() subtracts an earlier snapshot and divides by a count. A caller takes
 * a snapshot before the work it wants to measure and passes it to summary() afterwards.
 */
#include "experts/accounting/DeepSeekV41ExpertReadTimings.hpp"

#include <algorithm>

namespace corvane {

namespace {

// Wrapping addition: the sums are totals of a run, compared by difference.
std::uint64_t wrappingAdd(std::uint64_t a, std::uint64_t b) { return a + b; }

// Stops at INT64_MAX instead of overflowing, which is undefined for signed integers. One below the
// limit, adding 3 gives the limit. Only positive amounts are guarded.
std::int64_t saturatingIncrement(std::int64_t value, std::int64_t amount) {
    if (amount > 0 && value > INT64_MAX - amount) return INT64_MAX;
    return value + amount;
}

}  // namespace

void DeepSeekV41ExpertReadTimings::recordStartedRead() {
    const std::lock_guard<std::mutex> held(lock_);
    inFlight_ = saturatingIncrement(inFlight_, 1);
    // A high-water mark: it rises when a start exceeds it and does not fall when reads finish.
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
}

void DeepSeekV41ExpertReadTimings::recordFinishedRead(std::int64_t bytes, bool onDemand) {
    const std::lock_guard<std::mutex> held(lock_);
    // Relies on one earlier recordStartedRead() for each finish; an unpaired call would take the
    // count below zero.
    inFlight_ -= 1;
    reads_ = saturatingIncrement(reads_, 1);
    // A negative byte count adds nothing. Cast directly, -1 would become the largest unsigned
    // value.
    bytes_ = wrappingAdd(bytes_, static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)));
    if (onDemand) demandReads_ = saturatingIncrement(demandReads_, 1);
}

void DeepSeekV41ExpertReadTimings::addHeaderNanoseconds(std::uint64_t nanoseconds) {
    const std::lock_guard<std::mutex> held(lock_);
    headerNanoseconds_ = wrappingAdd(headerNanoseconds_, nanoseconds);
}

void DeepSeekV41ExpertReadTimings::addPreadNanoseconds(std::uint64_t nanoseconds) {
    const std::lock_guard<std::mutex> held(lock_);
    preadNanoseconds_ = wrappingAdd(preadNanoseconds_, nanoseconds);
}

void DeepSeekV41ExpertReadTimings::addDigestNanoseconds(std::uint64_t nanoseconds) {
    const std::lock_guard<std::mutex> held(lock_);
    digestNanoseconds_ = wrappingAdd(digestNanoseconds_, nanoseconds);
}

void DeepSeekV41ExpertReadTimings::addQueueNanoseconds(std::uint64_t nanoseconds) {
    const std::lock_guard<std::mutex> held(lock_);
    queueNanoseconds_ = wrappingAdd(queueNanoseconds_, nanoseconds);
}

void DeepSeekV41ExpertReadTimings::recordBatch(std::int64_t requests, std::int64_t adjacent) {
    const std::lock_guard<std::mutex> held(lock_);
    batches_ = saturatingIncrement(batches_, 1);
    batchRequests_ = saturatingIncrement(batchRequests_, requests);
    adjacentInBatch_ = saturatingIncrement(adjacentInBatch_, adjacent);
}

DeepSeekV41ExpertReadTimings::Snapshot DeepSeekV41ExpertReadTimings::snapshot() const {
    const std::lock_guard<std::mutex> held(lock_);
    Snapshot snapshot;
    // The positions are a contract with summary(), which picks values by index. Nanoseconds become
    // seconds here, so 1,500,000,000 is stored as 1.5.
    snapshot.values = {static_cast<double>(reads_),
                       static_cast<double>(bytes_),
                       static_cast<double>(demandReads_),
                       static_cast<double>(headerNanoseconds_) / 1e9,
                       static_cast<double>(preadNanoseconds_) / 1e9,
                       static_cast<double>(digestNanoseconds_) / 1e9,
                       static_cast<double>(queueNanoseconds_) / 1e9,
                       static_cast<double>(batches_),
                       static_cast<double>(batchRequests_),
                       static_cast<double>(adjacentInBatch_)};
    snapshot.maxInFlight = maxInFlight_;
    return snapshot;
}

DeepSeekV41ExpertReadTimings::Summary DeepSeekV41ExpertReadTimings::summary(const Snapshot& then,
                                                                            std::int64_t count) const {
    // snapshot() takes the lock itself. Holding lock_ here as well would deadlock, because
    // std::mutex is not recursive.
    const Snapshot now = snapshot();
    // A count of zero or less divides by 1, giving plain differences. Bytes going from 100 to 300
    // over a count of 4 give 50.
    const double divisor = static_cast<double>(std::max<std::int64_t>(1, count));
    std::array<double, 10> v{};
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (now.values[i] - then.values[i]) / divisor;
    // Follows Summary's field order, where maxInFlight sits between v[6] and v[7]. It is the peak
    // since construction, not a difference.
    return Summary{v[0], v[1], v[2], v[3], v[4], v[5], v[6], now.maxInFlight, v[7], v[8], v[9]};
}

std::int64_t DeepSeekV41ExpertReadTimings::inFlight() const {
    const std::lock_guard<std::mutex> held(lock_);
    return inFlight_;
}

}  // namespace corvane
