// A serial queue: one named worker thread of its own runs the submitted work one item at a
// time, in submission order. Destroying the queue runs the work already submitted, drops
// delayed work not yet due, and joins the worker (never destroy a queue from its own work).
#pragma once

#include "platform/concurrency/PooledExecutor.hpp"
#include "platform/concurrency/QoS.hpp"

#include <cstddef>
#include <string>

namespace corvane {

class SerialQueue final : public PooledExecutor {
public:
    explicit SerialQueue(std::string label, QoSClass qos = QoSClass::defaultClass, std::size_t stackSize = 0);
};

}  // namespace corvane
