// What the execution control and the layer steps need of a run's expert residency: one paged
// backend per layer for the whole run, over one shared slot pool, and a cancel that wakes every
// read and slot wait of them. The run-scoped residency implements it; tests give their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "experts/paged/PagedRoutedExpertBackend.hpp"

namespace corvane {

class DeepSeekV4ExpertResidency {
public:
    virtual ~DeepSeekV4ExpertResidency() = default;

    // The layer's backend, built the first time the layer asks; the same object for the rest of
    // the run. Throws what building it throws.
    virtual std::shared_ptr<PagedRoutedExpertBackend> backend(std::int64_t layer) = 0;
    // Takes a snapshot of the backends built so far under the residency's own lock, releases it,
    // then cancels the shared slot pool and each backend of the snapshot with `reason`. Never
    // throws; a backend built after the snapshot is stopped by the cancelled pool.
    virtual void cancel(const std::string& reason) noexcept = 0;
};

}  // namespace corvane
