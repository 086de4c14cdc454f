/*
 * Tracks which release callbacks still wait for an array. Wrapping a buffer moves its callback
 * into the array's deleter and empties the slot, so the destructor runs just the leftovers and no
 * callback runs twice.
 */
#include "array-bridge/weights/WrappedBuffers.hpp"

#include <limits>
#include <utility>

namespace corvane {

PendingReleases::PendingReleases(std::vector<ReleaseCallback> callbacks) : callbacks_(std::move(callbacks)) {}

PendingReleases::~PendingReleases() {
    for (ReleaseCallback& callback : callbacks_) {
        if (!callback) continue;
        ReleaseCallback taken = std::exchange(callback, nullptr);
        // An exception leaving a destructor would end the process and skip the remaining
        // callbacks.
        try {
            taken();
        } catch (...) {
            // A release callback gives memory back; there is nobody to report its failure to.
        }
    }
}

tensor::array PendingReleases::wrap(std::size_t index, void* base, tensor::Shape shape, tensor::Dtype dtype) {
    ReleaseCallback callback = std::exchange(callbacks_.at(index), nullptr);
    return tensor::array(base, std::move(shape), dtype, [callback = std::move(callback)](void*) {
        if (callback) callback();
    });
}

bool fitsArrayAxis(std::int64_t length) { return length >= 0 && length <= std::numeric_limits<std::int32_t>::max(); }

}  // namespace corvane
