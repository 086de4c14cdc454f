// A serial queue: one named worker thread of its own runs the submitted work one item at a
// time, in submission order. Destroying the queue runs the work already submitted, drops
// delayed work not yet due, and joins the worker (never destroy a queue from its own work).
#pragma once

#include "platform/concurrency/Executor.hpp"
#include "platform/concurrency/QoS.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace corvane {

class WorkerPool;

class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string label, QoSClass qos = QoSClass::defaultClass,
                         std::size_t stackSize = 0);
    ~SerialQueue() override;

    const std::string& label() const noexcept;
    bool isCurrent() const override;

protected:
    void enqueue(Work work) override;
    void enqueueAt(Clock::time_point deadline, Clock::duration leeway, Work work) override;

private:
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace corvane
