/*
 * Ties the inherited run cancellation to one execution control, built with the run's reclaim
 * policy, so a stop reaches the layers that check that control.
 */
#include "deepseek-v4/run/DeepSeekV4RunCancellation.hpp"

#include <utility>

namespace corvane {

DeepSeekV4RunCancellation::DeepSeekV4RunCancellation(std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy> boundaryReclaim)
    : executionControl_(std::make_shared<DeepSeekV4ExecutionControl>(std::move(boundaryReclaim))) {}

void DeepSeekV4RunCancellation::checkExecution() const { executionControl_->checkCancellation(); }

void DeepSeekV4RunCancellation::stopExecution(const std::string& reason) { executionControl_->cancel(reason); }

}  // namespace corvane
