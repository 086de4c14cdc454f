// An executor whose work runs on a WorkerPool it owns: the common body of serial and
// concurrent queues.
#pragma once

#include "platform/concurrency/Executor.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace corvane {

class WorkerPool;
struct WorkerPoolOptions;

class PooledExecutor : public Executor {
public:
    ~PooledExecutor() override;

    const std::string& label() const noexcept;
    std::size_t threadCount() const noexcept;
    bool isCurrent() const override;

protected:
    explicit PooledExecutor(const WorkerPoolOptions& options);

    void enqueue(Work work) override;
    void enqueueAt(Clock::time_point deadline, Clock::duration leeway, Work work) override;

private:
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace corvane
