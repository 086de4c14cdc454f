/*
 * Forwards the executor interface to the owned worker pool: immediate work goes to its submit,
 * work with a deadline and leeway to its submitAt.
 */
#include "platform/concurrency/PooledExecutor.hpp"

#include "platform/concurrency/WorkerPool.hpp"

namespace corvane {

PooledExecutor::PooledExecutor(const WorkerPoolOptions& options) : pool_(std::make_unique<WorkerPool>(options)) {}

// Defined here because unique_ptr needs the complete WorkerPool to delete it, and the header only
// forward-declares it.
PooledExecutor::~PooledExecutor() = default;

const std::string& PooledExecutor::label() const noexcept { return pool_->label(); }

std::size_t PooledExecutor::threadCount() const noexcept { return pool_->threadCount(); }

bool PooledExecutor::isCurrent() const { return pool_->isWorkerThread(); }

void PooledExecutor::enqueue(Work work) { pool_->submit(std::move(work)); }

void PooledExecutor::enqueueAt(Clock::time_point deadline, Clock::duration leeway, Work work) {
    pool_->submitAt(deadline, leeway, std::move(work));
}

}  // namespace corvane
