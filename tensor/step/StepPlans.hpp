// The step plans of one run, each recorded at a stage's first use and replayed after: a stage is
// looked up by its name and the shapes, dtypes and strides of its inputs, so the same stage met
// with other inputs (a layer with more residual blocks, a longer context) records a plan of its
// own. All plans place their buffers in the run's one arena, as large as the largest needs.
// Use from one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/step/StepArena.hpp"
#include "tensor/step/StepPlan.hpp"

namespace tensor {

class StepPlans {
public:
    StepPlans() = default;
    StepPlans(const StepPlans&) = delete;
    StepPlans& operator=(const StepPlans&) = delete;

    // `fun`'s outputs for `inputs` through the plan of (stage, input layouts), recorded now when
    // there is none. `fun` must be the same function whenever the stage is met (it is only called
    // when a plan is recorded).
    std::vector<array> run(std::string_view stage, const TracedFunction& fun, const std::vector<array>& inputs);

    // Plans recorded, and the bytes of their shared arena.
    size_t planCount() const;
    size_t arenaBytes() const { return arena_.bytes(); }
    // The largest arena any recorded plan needs: what a run's arena grows to.
    size_t largestPlanArenaBytes() const;
    // Operation nodes over every plan recorded (each counted once).
    size_t recordedOperationCount() const;
    size_t fallbackCount() const;

private:
    struct Entry {
        std::vector<Shape> shapes;
        std::vector<Dtype> dtypes;
        std::vector<Strides> strides;
        std::unique_ptr<StepPlan> plan;
        bool matches(const std::vector<array>& inputs) const;
    };

    StepArena arena_;
    std::map<std::string, std::vector<Entry>, std::less<>> stages_;
};

}  // namespace tensor
