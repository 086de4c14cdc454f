#include "platform/concurrency/SerialQueue.hpp"

#include "platform/concurrency/WorkerPool.hpp"

namespace corvane {

SerialQueue::SerialQueue(std::string label, QoSClass qos, std::size_t stackSize)
    : pool_(std::make_unique<WorkerPool>(WorkerPoolOptions{
          .label = std::move(label), .qos = qos, .threadCount = 1, .stackSize = stackSize,
          .indexThreadLabels = false})) {}

SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::label() const noexcept { return pool_->label(); }

bool SerialQueue::isCurrent() const { return pool_->isWorkerThread(); }

void SerialQueue::enqueue(Work work) { pool_->submit(std::move(work)); }

void SerialQueue::enqueueAt(Clock::time_point deadline, Clock::duration leeway, Work work) {
    pool_->submitAt(deadline, leeway, std::move(work));
}

}  // namespace corvane
