// A stage of a step, planned once and replayed: the graph a function builds over its inputs is
// traced (as compile traces it), evaluated once the ordinary way while the plan notes which node
// outputs get storage of their own and which view another's, and then laid out: every buffer that
// lives only inside the stage gets a fixed offset in a StepArena, reusing the places of buffers
// already dead (a liveness pass over the node order). Every later run replays the recorded nodes
// in order on persistent node objects, each kernel writing its output straight into its place: no
// graph is built and no intermediate buffer is allocated. A node that only views its input
// (reshape, transpose, slice, broadcast, ...) is set as the view the first run made, with no kernel,
// while the inputs come with the strides they were recorded with. Results are the same bits as an ordinary
// evaluation of the function, since the same kernels run on the same values.
//
// As with compile, the function must reach every array it reads through its inputs (arrays it
// captures are frozen at the trace) and may not evaluate. Inputs must have the layouts the plan
// was recorded with (StepPlans looks plans up by them). The stage's outputs get storage of their
// own at every run and outlive the plan's arena. Use from one thread at a time; plans sharing an
// arena run one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tensor/compile/Tape.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/step/StepArena.hpp"

namespace tensor {

class StepPlan {
public:
    // Traces `fun` over placeholders shaped like `inputs` (nothing is evaluated).
    StepPlan(const TracedFunction& fun, const std::vector<array>& inputs);
    ~StepPlan();
    StepPlan(const StepPlan&) = delete;
    StepPlan& operator=(const StepPlan&) = delete;

    // The function's outputs for `inputs` (evaluated; unevaluated inputs are evaluated first). The
    // first run evaluates the traced graph and lays the plan out; later runs replay it in `arena`.
    // A kernel's error is rethrown, and the plan stays usable.
    std::vector<array> run(const std::vector<array>& inputs, StepArena& arena);

    // Whether the plan has been laid out (after its first run).
    bool laidOut() const;
    // Operation nodes a run executes.
    size_t operationCount() const;
    // Operations a replay runs inside another's pass: runs of element-wise operations whose
    // intermediate values nothing else reads are evaluated as one loop over their output (each
    // value rounded to its own dtype, so the bits are the same).
    size_t fusedOperationCount() const;
    // Bytes of arena the laid-out plan needs (0 before).
    size_t arenaBytes() const;
    // Buffers placed in the arena, and buffers that stay the allocator's (outputs, and storage the
    // plan could not place).
    size_t placedBufferCount() const;
    size_t unplacedBufferCount() const;
    // Replays given up because a kernel stored an output otherwise than in the run the layout was
    // made from (that run was evaluated the ordinary way, and the next run lays the plan out anew).
    size_t fallbackCount() const { return fallbacks_; }

private:
    struct Layout;
    // The traced graph built over `inputs` and evaluated, node by node.
    std::vector<std::vector<array>> evaluateTraced(const std::vector<array>& inputs) const;
    std::vector<array> outputsOf(const std::vector<std::vector<array>>& values) const;
    std::vector<array> firstRun(const std::vector<array>& inputs);
    std::vector<array> replay(const std::vector<array>& inputs, StepArena& arena);

    Tape tape_;
    size_t inputCount_ = 0;
    std::unique_ptr<Layout> layout_;
    size_t fallbacks_ = 0;
};

}  // namespace tensor
