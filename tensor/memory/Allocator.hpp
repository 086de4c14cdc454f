// The buffer allocator behind every array: page rounding, a size-matched cache of
// released buffers, and the process-wide active/cache/peak counters and limits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor {

namespace allocator {

// A block of memory owned through the allocator (or wrapped caller memory).
class Buffer {
public:
    Buffer() = default;
    Buffer(void* ptr, size_t length) : ptr_(ptr), length_(length) {}
    // Memory set aside by a PlacementScope: freeing it does nothing and no figure counts it.
    Buffer(void* ptr, size_t length, const void* placedTag) : ptr_(ptr), length_(length), placedTag_(placedTag) {}
    void* raw_ptr() const { return ptr_; }
    // Length counted in the figures (the rounded length for allocated buffers).
    size_t size() const { return length_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // The tag of the placed entry this buffer came from; null for allocated or wrapped memory.
    const void* placed_tag() const { return placedTag_; }

private:
    void* ptr_ = nullptr;
    size_t length_ = 0;
    const void* placedTag_ = nullptr;
};

// Memory set aside for buffers a kernel is about to request (a step plan places a kernel's
// outputs in its arena): `bytes` at `ptr`, and a tag the code that placed it recognises.
struct PlacedBuffer {
    void* ptr = nullptr;
    size_t bytes = 0;
    const void* tag = nullptr;
};

// While a scope is active on a thread, that thread's next malloc of exactly entries[next].bytes
// bytes returns that entry (and moves on to the next); any other request is served as usual.
// Scopes do not nest.
class PlacementScope {
public:
    PlacementScope(const PlacedBuffer* entries, size_t count);
    ~PlacementScope();
    PlacementScope(const PlacementScope&) = delete;
    PlacementScope& operator=(const PlacementScope&) = delete;
    // Entries handed out so far.
    size_t taken() const;
};

// A buffer of at least `size` bytes (size 0 gives an empty buffer and counts nothing).
// Throws std::runtime_error "[malloc] Unable to allocate N bytes." when memory is
// refused, or the maximum-buffer-length error for requests above the device's limit.
Buffer malloc(size_t size);
// As malloc, but never an entry of the thread's placement scope: for working memory a kernel
// takes for itself beside its placed outputs.
Buffer malloc_unplaced(size_t size);
// Returns the buffer to the cache, or frees it when the cache is at its limit.
void free(Buffer buffer);
// Counts caller memory of `length` bytes as active (it is never cached).
Buffer wrap(void* ptr, size_t length);
// Stops counting wrapped memory; the caller's release callback frees it.
void unwrap(Buffer buffer);

}  // namespace allocator

// Buffers handed out by malloc from the allocator (placed memory not counted) since start.
uint64_t get_buffer_allocation_count();

// Bytes of live buffers, wrapped caller memory included.
size_t get_active_memory();
// Largest active value since start or since reset_peak_memory.
size_t get_peak_memory();
// Sets the peak to 0.
void reset_peak_memory();
// Bytes of released buffers kept for reuse.
size_t get_cache_memory();
// Sets the cache limit (0 disables caching) and returns the previous one. Nothing
// is trimmed before the next allocation.
size_t set_cache_limit(size_t limit);
size_t get_cache_limit();
// Sets the memory limit and returns the previous one; the collection limit becomes
// min(limit, 0.95 x recommended working set). The cache limit is unchanged.
size_t set_memory_limit(size_t limit);
size_t get_memory_limit();
// Frees every cached buffer.
void clear_cache();

}  // namespace tensor
