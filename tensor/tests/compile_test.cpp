/*
 * Checks that compile() records a function as a tape on its first call and replays that tape for
 * later inputs of the same kind. The traced lambdas count their own calls, which separates tracing
 * from replaying, since a replay does not call the lambda. Two tests use traceFunction() to look
 * at the tape's nodes directly and check what becomes a constant and what is simplified away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "tensor/compile/Compile.hpp"
#include "tensor/compile/Tape.hpp"
#include "tensor/fast/FastOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::values;

TEST(Compile, ReplaysTheTraceWithIdenticalResults) {
    int traces = 0;
    const auto fun = [&](const std::vector<array>& in) {
        ++traces;
        return std::vector<array>{fast::rms_norm(in[0] * 2.0f + in[1], std::nullopt, 1e-5f), in[0] - in[1]};
    };
    const auto compiled = compile(fun);
    const array a({1.0f, 2.0f, 3.0f}), b({0.5f, -1.0f, 4.0f});
    const auto expected = fun({a, b});
    // Calling fun directly for the expected values also raised the counter, so it is reset before
    // the compiled calls.
    traces = 0;
    const auto first = compiled({a, b});
    // Swapping the inputs shows that the replay reads its arguments anew: b - a is -0.5, -3, 1.
    const auto second = compiled({b, a});
    EXPECT_EQ(traces, 1);
    EXPECT_EQ(values(first[0]), values(expected[0]));
    EXPECT_EQ(values(first[1]), values(expected[1]));
    EXPECT_EQ(values(second[1]), (std::vector<double>{-0.5, -3.0, 1.0}));
}

TEST(Compile, NewShapeDtypeOrCountTracesAgain) {
    int traces = 0;
    const auto compiled = compile([&](const std::vector<array>& in) {
        ++traces;
        array sum = in[0];
        for (size_t i = 1; i < in.size(); ++i) sum = sum + in[i];
        return std::vector<array>{sum};
    });
    // The first two calls share a count, shape and dtype and need one trace. A longer array, an
    // integer array and a second argument then add one each, which makes four.
    compiled({array({1.0f, 2.0f})});
    compiled({array({3.0f, 4.0f})});
    EXPECT_EQ(traces, 1);
    compiled({array({1.0f, 2.0f, 3.0f})});
    EXPECT_EQ(traces, 2);
    compiled({array({1, 2})});
    EXPECT_EQ(traces, 3);
    const auto out = compiled({array({1, 2}), array({10, 20})});
    EXPECT_EQ(traces, 4);
    EXPECT_EQ(values(out[0]), (std::vector<double>{11, 22}));
    // Going back to the first signature adds no trace, so earlier tapes are kept beside newer
    // ones.
    compiled({array({1.0f, 2.0f})});
    EXPECT_EQ(traces, 4);
}

TEST(Compile, EvaluatingInsideTheTraceFails) {
    const auto compiled = compile([](const std::vector<array>& in) {
        array doubled = in[0] * 2.0f;
        // While tracing, the function is being recorded and not computed, so asking for element
        // values has to raise an error.
        eval(doubled);
        return std::vector<array>{doubled};
    });
    try {
        compiled({array({1.0f})});
        ADD_FAILURE() << "tracing evaluated an array";
    } catch (const std::exception& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "[eval] Attempting to eval an array during function transformations like compile or vmap is not allowed.");
    }
}

TEST(Compile, OutsideArraysAreFrozenConstantsAndNestedCompilesInline) {
    const array offset({100.0f, 200.0f});
    // Calling inner inside outer's trace runs its lambda once, and its operations become part of
    // outer's tape. The second outer call replays both: (3 + 100) * 2 = 206.
    int innerTraces = 0;
    const auto inner = compile([&](const std::vector<array>& in) {
        ++innerTraces;
        return std::vector<array>{in[0] + offset};
    });
    const auto outer = compile([&](const std::vector<array>& in) { return std::vector<array>{inner(in)[0] * 2.0f}; });
    EXPECT_EQ(values(outer({array({1.0f, 2.0f})})[0]), (std::vector<double>{202, 404}));
    EXPECT_EQ(innerTraces, 1);  // called through the outer trace, not traced on its own
    EXPECT_EQ(values(outer({array({3.0f, 4.0f})})[0]), (std::vector<double>{206, 408}));
}

// Evaluated outputs of one multi-output node are separate constants of the tape.
TEST(Compile, EvaluatedSiblingOutputsAreDistinctConstants) {
    const auto q = quantize(ones({4, 32}) * 0.5f, 32, 4);
    // Evaluation detaches the three outputs from the quantize node, so the trace meets finished
    // arrays and not an operation to record.
    eval({q[0], q[1], q[2]});
    const auto fun = [&](const std::vector<array>& in) {
        return std::vector<array>{quantized_matmul(in[0], q[0], q[1], q[2], true, 32, 4), q[2] + 0.0f};
    };
    const auto compiled = compile(fun);
    const array x = ones({1, 32});
    const auto expected = fun({x});
    const auto got = compiled({x});
    EXPECT_EQ(values(got[0]), values(expected[0]));
    EXPECT_EQ(values(got[1]), values(expected[1]));
    const Trace trace = traceFunction(fun, {{{1, 32}, float32}});
    int constants = 0;
    // The comparison adds 1 for a constant and 0 otherwise. q[2] is used by both outputs but
    // counts once; merging the three outputs because they came from one node would give too few.
    for (const TapeNode& node : trace.tape.nodes) constants += node.kind == TapeNode::Kind::constant;
    EXPECT_EQ(constants, 4);  // codes, scales, biases and the 0-D zero
}

TEST(Compile, ShapelessIsRefused) {
    // The exception must come from compile() itself, since the result is never called.
    EXPECT_THROW(compile([](const std::vector<array>& in) { return in; }, true), std::invalid_argument);
}

// Tape simplification: duplicates merged, copies bypassed, unused nodes dropped.
TEST(CompileTape, SimplifiesLikeExportedTapes) {
    const Trace trace = traceFunction(
        [](const std::vector<array>& in) {
            const array& x = in[0];
            array unused = x * 3.0f;
            (void)unused;
            const array a = copy(x + 1.0f);
            const array b = copy(x + 1.0f);
            return std::vector<array>{a * b};
        },
        {{{4}, float32}});
    std::vector<std::string> names;
    for (const TapeNode& node : trace.tape.nodes) {
        names.push_back(node.kind == TapeNode::Kind::operation ? node.outputs[0].primitive().name()
                        : node.kind == TapeNode::Kind::input   ? "input"
                                                               : "constant");
    }
    // The single Broadcast stretches 1.0f to shape (4), and Multiply takes the one remaining Add
    // as both factors. Without merging there would be two of each; had the unused product stayed,
    // 3.0f would appear as another constant.
    EXPECT_EQ(names, (std::vector<std::string>{"input", "constant", "Broadcast", "Add", "Multiply"}));
}

}  // namespace
}  // namespace tensor
