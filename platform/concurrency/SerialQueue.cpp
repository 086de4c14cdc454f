/*
 * Configures the pooled executor with exactly one worker, which is what keeps work items from
 * overlapping; the label is passed on with thread indexing turned off.
 */
#include "platform/concurrency/SerialQueue.hpp"

#include "platform/concurrency/WorkerPool.hpp"

namespace corvane {

SerialQueue::SerialQueue(std::string label, QoSClass qos, std::size_t stackSize)
    : PooledExecutor(WorkerPoolOptions{.label = std::move(label),
                                       .qos = qos,
                                       .threadCount = 1,
                                       .stackSize = stackSize,
                                       .indexThreadLabels = false}) {}

}  // namespace corvane
