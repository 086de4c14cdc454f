// The chunk loop every thread taking part in a pool job runs.
#include "tensor/parallel/PoolJob.hpp"

#include "tensor/core/KernelContext.hpp"

namespace tensor::detail {

void PoolJob::work(HandoffAverage* handoff) {
    for (bool first = true;; first = false) {
        const size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= chunks) return;
        if (first && handoff != nullptr) {
            handoff->record(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - posted).count());
        }
        const size_t begin = index * chunk;
        // The last chunk may be short: count 10 and chunk 4 give [8, 10) for index 2.
        const size_t end = std::min(count, begin + chunk);
        try {
            KernelScope scope(kernel);
            (*body)(begin, end);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
        }
        // A chunk that threw counts too, or the caller would wait forever; the release half makes
        // the chunk's writes visible to the caller's acquire load.
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
            // Without the lock, the wake-up could fall between the caller's check of `finished`
            // and its sleep, and be lost.
            std::lock_guard lock(mutex);
            done.notify_all();
        }
    }
}

}  // namespace tensor::detail
