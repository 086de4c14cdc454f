// tensor/: the system's CPU array library with lazy evaluation. Include this
// header for the whole public interface (namespace `tensor`, names as in MLX).
//
// ---------------------------------------------------------------------------------
// How the library is put together
//
// * `array` (core/Array.hpp) is a shared handle to an immutable node (ArrayDesc).
//   A node is a leaf with data (host copies, wrapped caller memory, evaluated
//   results), a trace placeholder (shape and dtype only), or an operation: a
//   `Primitive` plus the input arrays it reads. Outputs of a multi-output
//   primitive are "siblings": allocated together, sharing one reference count.
// * Operations (ops/*.hpp) check arguments, apply promotion and broadcasting by
//   recording AsType/Broadcast nodes, and record one node per primitive. Nothing
//   is computed until `eval`/`async_eval` (core/Eval.hpp) or a data read.
// * Evaluation walks the graph under one lock, marks the unevaluated nodes
//   scheduled and submits them, in dependency order, to the worker thread of each
//   node's stream (core/Scheduler.hpp). A worker waits for inputs scheduled
//   elsewhere, runs `Primitive::eval_cpu`, publishes the outputs (status
//   `available` or `failed`) and detaches the node: primitive and inputs are
//   dropped, so input storage (and wrapped caller memory) goes as soon as nothing
//   else refers to it. Errors propagate to dependants and are rethrown by `eval`.
// * Storage (`Data`) comes from the allocator (memory/Allocator.hpp) whose figures
//   are get_active_memory & co. Views share a `Data` with their own strides and
//   offset; storage never moves and is never donated to another node.
//
// Adding an operation with a new primitive
//
//  1. Declare the primitive in primitives/<Group>.hpp, deriving from
//     `UnaryPrimitive` (one output) or `Primitive` (several outputs):
//       class Foo : public UnaryPrimitive {
//        public:
//         Foo(Stream s, float scale) : UnaryPrimitive(s), scale_(scale) {}
//         const char* name() const override { return "Foo"; }          // export name
//         void write_parameters(ParameterWriter& w) const override { w.f32(scale_); }
//         void eval(const std::vector<array>& inputs, array& out) override;
//        private:
//         float scale_;
//       };
//     `name()` is the name export files carry; `write_parameters` writes the
//     parameter bytes in the export encoding (and, through `is_equivalent`,
//     decides which nodes are duplicates).
//  2. Implement eval: inputs are evaluated (they may be strided views: honour
//     `strides()`, `data<T>()` points at the first element). Give each output
//     storage: `out.set_data(allocator::malloc(out.nbytes()))` for fresh dense
//     storage, or `out.copy_shared_buffer(in, strides, flags, dataSize, offset)`
//     for a view. Never write into an input. Throw to fail the evaluation.
//     `data<T>()` works on inputs and outputs inside eval and inside the bodies of
//     `parallel_for` called from it (elsewhere it refuses unevaluated arrays).
//     Kernels use `parallel_for` (parallel/ThreadPool.hpp) for large work and the
//     helpers in kernels/ (Strided.hpp for walking views, Convert.hpp for dtypes,
//     FastFloat.hpp for vectorised float loops).
//  3. Write the op in ops/: validate arguments (std::invalid_argument with MLX's
//     text), resolve plain numbers (`detail::resolve_weak`), cast with `astype`,
//     broadcast with `broadcast_to`, then record the node:
//       return array(shape, dtype, std::make_shared<Foo>(to_stream(s), scale), {x});
//     or, for several outputs:
//       array::make_arrays({shape1, shape2}, {dtype1, dtype2}, primitive, {x});
//
// Walking a graph (for tracing, compilation and export)
//
//  Before evaluation every node keeps its graph:
//    a.has_primitive()      false for leaves (data) and placeholders
//    a.primitive()          the operation; .name(), .write_parameters(),
//                           .is_equivalent(other), .stream()
//    a.inputs()             the input arrays, in order
//    a.outputs()            all sibling outputs, in output order (this one included)
//    a.siblings()           the other outputs; a.sibling_position() is this one's index
//    a.id()                 identity of the node (unique among live nodes)
//    a.is_placeholder()     no data and no primitive
//    a.is_available()       has data (constants captured from outside are leaves)
//  A placeholder is made with array(shape, dtype, nullptr, {}). To replay a
//  recorded node on new inputs, construct a new node with the same primitive
//  object: array(shape, dtype, node.primitive_ptr(), newInputs) (primitives are
//  immutable and may be shared), or array::make_arrays for multi-output nodes.
//  Once a node is scheduled its inputs may be detached at any moment, so walk
//  graphs only before handing them to eval/async_eval. detail::TracingScope makes
//  eval on the current thread fail while a function is being traced.
// ---------------------------------------------------------------------------------
#pragma once

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"
#include "tensor/core/Dtype.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/core/Half.hpp"
#include "tensor/core/Primitive.hpp"
#include "tensor/memory/Allocator.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/parallel/ThreadPool.hpp"
#include "tensor/random/Random.hpp"
