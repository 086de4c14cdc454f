/*
 * Forwards matrix-product nodes to their kernels, left operand first; the order matters because
 * matrix products do not commute.
 */
#include "tensor/primitives/Linalg.hpp"

#include "tensor/kernels/Matmul.hpp"

namespace tensor {

void Matmul::eval(const std::vector<array>& inputs, array& out) { kernels::matmul(inputs[0], inputs[1], out); }

void MatmulTransposedWidened::eval(const std::vector<array>& inputs, array& out) {
    kernels::matmulTransposedWidened(inputs[0], inputs[1], out);
}

}  // namespace tensor
