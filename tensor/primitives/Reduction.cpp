/*
 * Hands reductions to their kernels together with the settings stored in the node, such as the
 * kind and axes or the precise flag.
 */
#include "tensor/primitives/Reduction.hpp"

#include "tensor/kernels/Reduce.hpp"

namespace tensor {

// name() is "Reduce" for every kind, so this label is what shows a reader which reduction runs;
// the parameters hold the kind as a number.
std::string Reduce::description() const {
    switch (kind_) {
        case ReduceKind::And:
            return "And";
        case ReduceKind::Or:
            return "Or";
        case ReduceKind::Sum:
            return "Sum";
        case ReduceKind::Prod:
            return "Prod";
        case ReduceKind::Min:
            return "Min";
        case ReduceKind::Max:
            return "Max";
    }
    return "Reduce";
}

void Reduce::eval(const std::vector<array>& inputs, array& out) { kernels::reduce(kind_, axes_, inputs[0], out); }
void Softmax::eval(const std::vector<array>& inputs, array& out) { kernels::softmax(inputs[0], out, precise_); }
void LogSumExp::eval(const std::vector<array>& inputs, array& out) { kernels::logsumexp(inputs[0], out); }

}  // namespace tensor
