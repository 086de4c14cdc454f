/*
 * Hands out memory blocks, keeps released ones for reuse and counts the bytes in use. A request
 * first tries the placement scope of its thread, then the cache of released buffers, and only then
 * the system. Freed buffers go back to the cache, which is indexed by length for lookup and by age
 * for eviction. One mutex guards the cache, counters and limits, while placement state is per
 * thread and needs no lock. The free functions at the end forward to a single shared instance.
 */
#include "tensor/memory/Allocator.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tensor/core/Device.hpp"

namespace tensor {
namespace {

constexpr size_t kAlignment = 64;

size_t pageSize() {
    static const size_t page = [] {
        const long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<size_t>(value) : size_t{4096};
    }();
    return page;
}

// Process-wide registry of buffers and figures (documented as the one allocator of
// tensor/); every member is guarded by mutex_.
class BufferAllocator {
public:
    // The limits derive from the device figures: with a working set of 100 and a memory of 120
    // units, the memory limit is min(150, 114) = 114 and the collection limit min(95, 114) = 95.
    BufferAllocator() {
        const DeviceInfo& info = device_info();
        const double workingSet = static_cast<double>(info.recommendedMaxWorkingSetSize);
        const double memory = static_cast<double>(info.memorySize);
        maxBufferLength_ = info.maxBufferLength;
        memoryLimit_ = static_cast<size_t>(std::min(1.5 * workingSet, 0.95 * memory));
        cacheLimit_ = memoryLimit_;
        collectionLimit_ = std::min(static_cast<size_t>(0.95 * workingSet), memoryLimit_);
    }

    allocator::Buffer malloc(size_t size) {
        if (size == 0) return {};
        if (size > maxBufferLength_) {
            throw std::runtime_error("[metal::malloc] Attempting to allocate " + std::to_string(size) +
                                     " bytes which is greater than the maximum allowed buffer size of " +
                                     std::to_string(maxBufferLength_) + " bytes.");
        }
        const size_t page = pageSize();
        // Only requests above one page are rounded. With 4096-byte pages, 5000 becomes 8192 while
        // 100 stays 100, so small buffers are cached under their exact length.
        if (size > page) {
            size = (size + page - 1) / page * page;  // cannot overflow: size <= maxBufferLength_
        }
        std::unique_lock lock(mutex_);
        allocator::Buffer buffer = takeFromCache(size);
        if (!buffer) {
            const size_t wanted = active_ + cacheBytes_ + size;
            // Cached memory is given back before asking the system for more. With a collection
            // limit of 1000, 500 active, 400 cached and 300 wanted, the total is 1200, so at least
            // 200 cached bytes are released first.
            if (wanted >= collectionLimit_ && cacheBytes_ > 0) {
                releaseCached(wanted - collectionLimit_);
            }
            // The system call runs without the lock, so other threads can allocate and free
            // meanwhile. The counters are touched only after locking again, so a failed request
            // leaves them unchanged.
            lock.unlock();
            void* ptr = nullptr;
            const size_t alignment = size >= page ? page : kAlignment;
            if (posix_memalign(&ptr, alignment, size) != 0 || ptr == nullptr) {
                throw std::runtime_error("[malloc] Unable to allocate " + std::to_string(size) + " bytes.");
            }
            buffer = allocator::Buffer(ptr, size);
            lock.lock();
        }
        // Counts the buffer's own length, which may exceed the request when it came from the
        // cache; free subtracts the same length, so the two balance.
        active_ += buffer.size();
        peak_ = std::max(peak_, active_);
        ++allocations_;
        // Catches up with a limit lowered by setCacheLimit and with a free that took the cache
        // past its limit.
        if (cacheBytes_ > cacheLimit_) {
            releaseCached(cacheBytes_ - cacheLimit_);
        }
        return buffer;
    }

    void free(allocator::Buffer buffer) {
        if (!buffer) return;
        std::lock_guard lock(mutex_);
        active_ -= buffer.size();
        // The test looks at the cache before this buffer is added, so one buffer can carry it over
        // the limit until the next malloc trims it. With a limit of 0 the test always fails and
        // the memory goes straight back to the system.
        if (cacheBytes_ < cacheLimit_) {
            addToCache(buffer);
        } else {
            std::free(buffer.raw_ptr());
        }
    }

    // Only the counters change here: the memory stays the caller's and must be given to unwrap,
    // not free, which would cache or release it.
    allocator::Buffer wrap(void* ptr, size_t length) {
        std::lock_guard lock(mutex_);
        active_ += length;
        peak_ = std::max(peak_, active_);
        return allocator::Buffer(ptr, length);
    }

    void unwrap(allocator::Buffer buffer) {
        std::lock_guard lock(mutex_);
        active_ -= buffer.size();
    }

    size_t active() {
        std::lock_guard lock(mutex_);
        return active_;
    }
    uint64_t allocations() {
        std::lock_guard lock(mutex_);
        return allocations_;
    }
    size_t peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    void resetPeak() {
        std::lock_guard lock(mutex_);
        // The peak restarts from 0, not from the active bytes; the next malloc or wrap raises it
        // to at least the active total.
        peak_ = 0;
    }
    size_t cache() {
        std::lock_guard lock(mutex_);
        return cacheBytes_;
    }
    size_t setCacheLimit(size_t limit) {
        std::lock_guard lock(mutex_);
        return std::exchange(cacheLimit_, limit);
    }
    size_t cacheLimit() {
        std::lock_guard lock(mutex_);
        return cacheLimit_;
    }
    size_t setMemoryLimit(size_t limit) {
        const double workingSet = static_cast<double>(device_info().recommendedMaxWorkingSetSize);
        std::lock_guard lock(mutex_);
        collectionLimit_ = std::min(limit, static_cast<size_t>(0.95 * workingSet));
        return std::exchange(memoryLimit_, limit);
    }
    size_t memoryLimit() {
        std::lock_guard lock(mutex_);
        return memoryLimit_;
    }
    void clearCache() {
        std::lock_guard lock(mutex_);
        releaseCached(cacheBytes_);
    }

private:
    using Lru = std::list<allocator::Buffer>;

    // Smallest cached buffer with length in [size, min(2 size, size + 2 pages)).
    allocator::Buffer takeFromCache(size_t size) {
        // The upper bound limits waste and saturates rather than overflowing. With 4096-byte
        // pages, a request for 16384 has the bound min(32768, 24576) = 24576, so a cached buffer
        // of 20480 is taken and one of 24576 is not.
        const size_t page = pageSize();
        const size_t bound = std::min(size > SIZE_MAX / 2 ? SIZE_MAX : 2 * size,
                                      size > SIZE_MAX - 2 * page ? SIZE_MAX : size + 2 * page);
        auto it = bySize_.lower_bound({size, nullptr});
        if (it == bySize_.end() || it->first.first >= bound) return {};
        // Copied out first, because removeFromCache extracts the map node and moves the list node
        // to the spares. The caller must hold mutex_, as for the other private methods.
        allocator::Buffer buffer = *it->second;
        removeFromCache(it);
        return buffer;
    }

    // Frees least recently cached buffers until `bytes` are released; the whole cache
    // when that is 90% of it or more.
    void releaseCached(size_t bytes) {
        // With 100 bytes cached, a request to release 95 empties the cache, while a request for 50
        // stops at the first buffer that brings the total to 50 or more.
        if (static_cast<double>(bytes) >= 0.9 * static_cast<double>(cacheBytes_)) {
            bytes = cacheBytes_;
        }
        size_t released = 0;
        while (released < bytes && !lru_.empty()) {
            allocator::Buffer buffer = lru_.back();
            // The key must be built exactly as addToCache builds it, from length and address, or
            // the lookup would miss the entry.
            removeFromCache(bySize_.find({buffer.size(), buffer.raw_ptr()}));
            released += buffer.size();
            std::free(buffer.raw_ptr());
        }
    }

    // Cache bookkeeping reuses its list and map nodes, so that caching and reusing a
    // buffer costs no heap allocation once the cache has been warm.
    void addToCache(allocator::Buffer buffer) {
        if (spareLru_.empty()) {
            lru_.push_front(buffer);
        } else {
            // Splicing moves the spare node without allocating; the front position marks the
            // buffer as the newest, so releaseCached reaches it last.
            lru_.splice(lru_.begin(), spareLru_, spareLru_.begin());
            lru_.front() = buffer;
        }
        const std::pair<size_t, void*> key{buffer.size(), buffer.raw_ptr()};
        if (spareNodes_.empty()) {
            bySize_.emplace(key, lru_.begin());
        } else {
            auto node = std::move(spareNodes_.back());
            spareNodes_.pop_back();
            // A key can be changed only while its node is outside the map, so it is set before the
            // insert. The address in the key keeps buffers of equal length apart.
            node.key() = key;
            node.mapped() = lru_.begin();
            bySize_.insert(std::move(node));
        }
        cacheBytes_ += buffer.size();
    }

    void removeFromCache(std::map<std::pair<size_t, void*>, Lru::iterator>::iterator it) {
        // The length is read before extract, which leaves the iterator unusable for the map.
        cacheBytes_ -= it->first.first;
        spareLru_.splice(spareLru_.begin(), lru_, it->second);
        spareNodes_.push_back(bySize_.extract(it));
        // One list node and one map node are saved or dropped together, so both spare stores have
        // the same count and addToCache finds either both or neither.
        if (spareNodes_.size() > kMaxSpareNodes) {
            spareNodes_.pop_back();
            spareLru_.pop_back();
        }
    }

    static constexpr size_t kMaxSpareNodes = 4096;

    std::mutex mutex_;
    uint64_t allocations_ = 0;  // buffers handed out
    size_t active_ = 0;
    size_t peak_ = 0;
    size_t cacheBytes_ = 0;
    size_t cacheLimit_ = 0;
    size_t memoryLimit_ = 0;
    // Total of active, cached and requested bytes at which malloc starts releasing cached buffers.
    size_t collectionLimit_ = 0;
    size_t maxBufferLength_ = 0;
    Lru lru_;                                                          // front = most recently cached
    using BySize = std::map<std::pair<size_t, void*>, Lru::iterator>;  // ordered by length
    BySize bySize_;
    Lru spareLru_;
    std::vector<BySize::node_type> spareNodes_;
};

// The placement scope active on this thread, if any.
struct ActivePlacement {
    // Borrowed from the creator of the scope, so the array must stay alive until the scope ends.
    const allocator::PlacedBuffer* entries = nullptr;
    size_t count = 0;
    // Index of the entry to hand out next; it only moves forward within a scope.
    size_t next = 0;
};
thread_local ActivePlacement activePlacement;

BufferAllocator& bufferAllocator() {
    // Never destroyed: buffers may be released by threads still running at exit.
    static BufferAllocator* instance = new BufferAllocator();
    return *instance;
}

}  // namespace

namespace allocator {
Buffer malloc(size_t size) {
    ActivePlacement& placement = activePlacement;
    // Entries are matched strictly in order. With entries of 64 and 128 bytes, a first request for
    // 128 goes to the allocator, and a later one for 64 takes the first entry. Without a scope the
    // count is 0 and the test fails at once.
    if (placement.next < placement.count && placement.entries[placement.next].bytes == size && size > 0) {
        const PlacedBuffer& entry = placement.entries[placement.next++];
        // The tag must not be null, since free recognises placed memory by it alone.
        return Buffer(entry.ptr, entry.bytes, entry.tag);
    }
    return bufferAllocator().malloc(size);
}
Buffer malloc_unplaced(size_t size) { return bufferAllocator().malloc(size); }
void free(Buffer buffer) {
    // Placed memory was never added to the active bytes, so it must not reach the allocator, which
    // would subtract and cache it.
    if (buffer.placed_tag() != nullptr) return;
    bufferAllocator().free(buffer);
}

PlacementScope::PlacementScope(const PlacedBuffer* entries, size_t count) { activePlacement = {entries, count, 0}; }
PlacementScope::~PlacementScope() { activePlacement = {}; }
// Reads the state of the calling thread, so it is meaningful only on the scope's own thread while
// the scope is alive.
size_t PlacementScope::taken() const { return activePlacement.next; }
Buffer wrap(void* ptr, size_t length) { return bufferAllocator().wrap(ptr, length); }
void unwrap(Buffer buffer) { bufferAllocator().unwrap(buffer); }
}  // namespace allocator

uint64_t get_buffer_allocation_count() { return bufferAllocator().allocations(); }
size_t get_active_memory() { return bufferAllocator().active(); }
size_t get_peak_memory() { return bufferAllocator().peak(); }
void reset_peak_memory() { bufferAllocator().resetPeak(); }
size_t get_cache_memory() { return bufferAllocator().cache(); }
size_t set_cache_limit(size_t limit) { return bufferAllocator().setCacheLimit(limit); }
size_t get_cache_limit() { return bufferAllocator().cacheLimit(); }
size_t set_memory_limit(size_t limit) { return bufferAllocator().setMemoryLimit(limit); }
size_t get_memory_limit() { return bufferAllocator().memoryLimit(); }
void clear_cache() { bufferAllocator().clearCache(); }

}  // namespace tensor
