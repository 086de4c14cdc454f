// What the execution control and the layer steps need of a run's expert residency: one pipelined
// backend serving every layer for the whole run, and a cancel that ends the reads it holds. The
// run-scoped residency implements it; tests give their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"

namespace corvane {

class DeepSeekV4ExpertResidency {
public:
    virtual ~DeepSeekV4ExpertResidency() = default;

    // The backend serving the layer; the same object for the rest of the run. Throws when the layer
    // has no experts here or the residency was shut down.
    virtual std::shared_ptr<PipelinedRoutedExpertBackend> backend(std::int64_t layer) = 0;
    // Cancels the backend's reads with `reason`. Never throws.
    virtual void cancel(const std::string& reason) noexcept = 0;
};

}  // namespace corvane
