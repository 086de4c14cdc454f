/*
 * Sets up a thread pool and runs parallel loops on it. The loop's caller and its queued helpers
 * share one heap-held state, claim indices from it one at a time under a mutex, and count them off
 * as they end. The caller returns or rethrows only when the count reaches the total.
 */
#include "platform/concurrency/ConcurrentQueue.hpp"

#include "platform/concurrency/WorkerPool.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace corvane {

namespace {

std::size_t defaultThreadCount() {
    // The standard lets this return 0 when the count is unknown.
    const unsigned cpus = std::thread::hardware_concurrency();
    return cpus == 0 ? 1 : cpus;
}

// Shared by the caller and the helpers of one concurrentPerform call; helpers that start
// late find every index claimed and return at once.
struct PerformState {
    explicit PerformState(std::size_t n, const std::function<void(std::size_t)>& b) : iterations(n), body(b) {}

    const std::size_t iterations;
    const std::function<void(std::size_t)>& body;  // valid until the caller sees completion
    std::mutex mutex;
    std::condition_variable done;
    std::size_t next = 0;
    std::size_t finished = 0;
    std::exception_ptr error;

    // Runs indices until none are left.
    void drain() {
        std::unique_lock lock(mutex);
        while (next < iterations) {
            const std::size_t index = next++;
            // The body runs unlocked so that other threads can claim indices meanwhile.
            lock.unlock();
            std::exception_ptr failure;
            try {
                body(index);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            // With 10 iterations, if index 3 fails when next is 5, the five unclaimed indices are
            // added here, index 3 below, and index 4 by its own thread.
            if (failure) {
                if (!error) error = failure;
                // Skip what is left; skipped indices count as finished.
                finished += iterations - next;
                next = iterations;
            }
            ++finished;
            if (finished == iterations) done.notify_all();
        }
    }
};

}  // namespace

ConcurrentQueue::ConcurrentQueue(std::string label, QoSClass qos, std::size_t threadCount, std::size_t stackSize)
    : PooledExecutor(WorkerPoolOptions{.label = std::move(label),
                                       .qos = qos,
                                       .threadCount = threadCount == 0 ? defaultThreadCount() : threadCount,
                                       .stackSize = stackSize,
                                       .indexThreadLabels = true}) {}

void ConcurrentQueue::concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body) {
    if (iterations == 0) return;
    auto state = std::make_shared<PerformState>(iterations, body);
    // The caller takes a share too, so 3 iterations on 8 workers need 2 helpers; the zero check
    // above keeps the subtraction from wrapping.
    const std::size_t helpers = std::min(iterations - 1, threadCount());
    for (std::size_t i = 0; i < helpers; ++i) {
        async([state] { state->drain(); });
    }
    // Draining here lets the loop finish even if no helper gets a worker, as when the workers are
    // all busy in calls like this one.
    state->drain();
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->finished == state->iterations; });
    if (state->error) std::rethrow_exception(state->error);
}

}  // namespace corvane
