/*
 * Finds or records the plan for a stage and runs it in the one shared arena. Stages are keyed by
 * name, and each holds a list of entries searched in order by input layout. The first match is
 * replayed; with none, a new plan is traced, stored and run at once. The counters walk the same
 * map.
 */
#include "tensor/step/StepPlans.hpp"

#include <algorithm>

namespace tensor {

bool StepPlans::Entry::matches(const std::vector<array>& inputs) const {
    if (inputs.size() != shapes.size()) return false;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].dtype() != dtypes[i] || inputs[i].shape() != shapes[i]) return false;
        // Unevaluated inputs are evaluated dense by the plan; evaluated ones keep their strides.
        if (inputs[i].is_available() && inputs[i].strides() != strides[i]) return false;
    }
    return true;
}

std::vector<array> StepPlans::run(std::string_view stage, const TracedFunction& fun, const std::vector<array>& inputs) {
    auto found = stages_.find(stage);
    if (found == stages_.end()) found = stages_.emplace(std::string(stage), std::vector<Entry>{}).first;
    for (Entry& entry : found->second) {
        if (entry.matches(inputs)) return entry.plan->run(inputs, arena_);
    }
    Entry entry;
    for (const array& in : inputs) {
        entry.shapes.push_back(in.shape());
        entry.dtypes.push_back(in.dtype());
        entry.strides.push_back(in.is_available() ? in.strides() : row_major_strides(in.shape()));
    }
    // Tracing may throw, so the entry is stored only afterwards: no stored entry lacks a plan,
    // which the counters dereference unchecked.
    entry.plan = std::make_unique<StepPlan>(fun, inputs);
    found->second.push_back(std::move(entry));
    return found->second.back().plan->run(inputs, arena_);
}

size_t StepPlans::planCount() const {
    size_t count = 0;
    for (const auto& [name, entries] : stages_) count += entries.size();
    return count;
}

size_t StepPlans::largestPlanArenaBytes() const {
    size_t largest = 0;
    for (const auto& [name, entries] : stages_) {
        // The plans share one arena, so the maximum counts and not the sum: plans of 100 and 300
        // bytes give 300. Plans not yet laid out count as 0.
        for (const Entry& entry : entries) largest = std::max(largest, entry.plan->arenaBytes());
    }
    return largest;
}

size_t StepPlans::recordedOperationCount() const {
    size_t count = 0;
    for (const auto& [name, entries] : stages_) {
        for (const Entry& entry : entries) count += entry.plan->operationCount();
    }
    return count;
}

size_t StepPlans::fallbackCount() const {
    size_t count = 0;
    for (const auto& [name, entries] : stages_) {
        for (const Entry& entry : entries) count += entry.plan->fallbackCount();
    }
    return count;
}

}  // namespace tensor
