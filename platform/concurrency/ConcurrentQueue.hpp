// A concurrent queue: a thread pool of its own whose workers ("<label>.<index>") take the
// submitted work in submission order and run it in parallel. `concurrentPerform` runs a
// loop body over the pool and waits for it, with the caller helping.
#pragma once

#include "platform/concurrency/PooledExecutor.hpp"
#include "platform/concurrency/QoS.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace corvane {

class ConcurrentQueue final : public PooledExecutor {
public:
    // threadCount 0 means one per online CPU.
    explicit ConcurrentQueue(std::string label, QoSClass qos = QoSClass::defaultClass, std::size_t threadCount = 0,
                             std::size_t stackSize = 0);

    // Calls body(i) for every i in [0, iterations) on the workers and the calling thread,
    // returning when all calls have returned. The first exception thrown by a call is
    // rethrown here (the remaining indices are then skipped). Safe to call from a worker.
    void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body);
};

}  // namespace corvane
