// Runs of element-wise operations of a recorded stage evaluated as one pass over their output: the
// pass that finds them in a tape, and the fused evaluation a replay runs in their place. Each
// operation's values are rounded to its own output dtype before the next one reads them, and every
// operation runs the very loop its own kernel runs, so a fused run gives the bits the operations
// give one by one; only the intermediate buffers and the per-operation dispatch go away.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "tensor/compile/Tape.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/kernels/Convert.hpp"
#include "tensor/kernels/Elementwise.hpp"

namespace tensor {

// Groups of tape node indices (in node order) to evaluate as one pass. Every member is a float
// element-wise operation (Unary, arithmetic Binary, or AsType to or from float32) over float32,
// bfloat16 or float16 values of one shape; every member but the last reads or is read by the group
// only: its value is read by later members alone and is no output of the tape. Groups have at least
// two members.
std::vector<std::vector<size_t>> elementwiseGroups(const Tape& tape);

// One group, bound to the persistent arrays of a laid-out plan.
class FusedElementwise {
public:
    static constexpr size_t maxMembers = 8;
    static constexpr size_t maxExternals = 8;

    // `members` are the group's node indices (from elementwiseGroups) and `outputs[i]` node i's
    // persistent output arrays: the group reads its external operands through them.
    FusedElementwise(const Tape& tape, const std::vector<size_t>& members,
                     const std::vector<std::vector<array>>& outputs);

    // Evaluates the group into `out` (the last member's output), which gets dense storage from the
    // allocator (its planned place under a PlacementScope), as the last member's kernel would.
    void eval(array& out) const;

    size_t memberCount() const { return members_.size(); }

private:
    struct Operand {
        bool internal = false;  // a value of an earlier member, else an external array
        size_t index = 0;
    };
    struct Member {
        enum class Kind { unary, binary, astype } kind = Kind::unary;
        kernels::FloatUnaryLoop unary = nullptr;
        kernels::FloatBinaryLoop binary = nullptr;
        std::array<Operand, 2> operands{};
        size_t arity = 1;
        Dtype dtype = float32;                     // the member's output dtype, to which its values are rounded
        kernels::ConvertFunction round = nullptr;  // float32 to dtype, and back (not float32)
        kernels::ConvertFunction widen = nullptr;
    };
    void evalRun(const int64_t* offsets, const int64_t* inner, size_t count, char* target) const;

    std::vector<Member> members_;
    std::vector<array> externals_;
    std::vector<kernels::ConvertFunction> toFloat_;
};

}  // namespace tensor
