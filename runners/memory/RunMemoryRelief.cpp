/*
 * Bounds the tensor cache and returns unused memory.
 */
#include "runners/memory/RunMemoryRelief.hpp"

#include <malloc.h>

#include <algorithm>

#include "tensor/memory/Allocator.hpp"

namespace corvane {

void relieveRunMemory() noexcept {
    tensor::clear_cache();
    ::malloc_trim(0);
}

void beginRunMemory(std::int64_t cacheLimitBytes) {
    // Clamped before the cast, since a negative value would become a huge unsigned limit.
    tensor::set_cache_limit(static_cast<std::size_t>(std::max<std::int64_t>(0, cacheLimitBytes)));
    relieveRunMemory();
}

}  // namespace corvane
