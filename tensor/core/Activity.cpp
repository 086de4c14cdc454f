/*
 * Keeps running totals of the library's work in one process-wide record of atomics. The count
 * functions add to it from any thread, activity_counts copies it into a plain struct, and since
 * subtracts two such copies to give the work done between them. Relaxed ordering is enough because
 * the counters guard no other data.
 */
#include "tensor/core/Activity.hpp"

#include <atomic>

#include "tensor/memory/Allocator.hpp"

namespace tensor {
namespace {

// Process-wide counters (documented: the library's one activity record); each is updated on
// its own, so a snapshot taken while other threads count may be a few counts apart.
class ActivityRecord {
public:
    std::atomic<uint64_t> operations{0};
    std::atomic<uint64_t> evaluations{0};
    std::atomic<uint64_t> replays{0};
    std::atomic<uint64_t> replayedOperations{0};
    std::atomic<uint64_t> fusedOperations{0};
    std::atomic<uint64_t> replayNanoseconds{0};
};

// The record is created on first use, which the language makes thread-safe, and is never
// destroyed, so code running during process exit can still count.
ActivityRecord& record() {
    static ActivityRecord* instance = new ActivityRecord();
    return *instance;
}

}  // namespace

ActivityCounts ActivityCounts::since(const ActivityCounts& earlier) const {
    // The values are matched to fields by position, so this list must follow the declaration
    // order. Subtraction is unsigned: swapping the snapshots wraps, so 3 - 5 gives 2^64 - 2.
    return {operations - earlier.operations,
            evaluations - earlier.evaluations,
            bufferAllocations - earlier.bufferAllocations,
            replays - earlier.replays,
            replayedOperations - earlier.replayedOperations,
            fusedOperations - earlier.fusedOperations,
            replayNanoseconds - earlier.replayNanoseconds};
}

ActivityCounts activity_counts() {
    const ActivityRecord& r = record();
    ActivityCounts counts;
    counts.operations = r.operations.load(std::memory_order_relaxed);
    counts.evaluations = r.evaluations.load(std::memory_order_relaxed);
    // The allocator keeps this count itself; the record has no counter for it.
    counts.bufferAllocations = get_buffer_allocation_count();
    counts.replays = r.replays.load(std::memory_order_relaxed);
    counts.replayedOperations = r.replayedOperations.load(std::memory_order_relaxed);
    counts.fusedOperations = r.fusedOperations.load(std::memory_order_relaxed);
    counts.replayNanoseconds = r.replayNanoseconds.load(std::memory_order_relaxed);
    return counts;
}

namespace detail {

void count_operation() { record().operations.fetch_add(1, std::memory_order_relaxed); }
void count_evaluation() { record().evaluations.fetch_add(1, std::memory_order_relaxed); }
// Fused nodes are part of the operations, not added to them: a replay of 10 nodes with 3 fused
// passes 10 and 3.
void count_replay(uint64_t operations, uint64_t fused, uint64_t nanoseconds) {
    ActivityRecord& r = record();
    r.replays.fetch_add(1, std::memory_order_relaxed);
    r.replayedOperations.fetch_add(operations, std::memory_order_relaxed);
    r.fusedOperations.fetch_add(fused, std::memory_order_relaxed);
    r.replayNanoseconds.fetch_add(nanoseconds, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace tensor
