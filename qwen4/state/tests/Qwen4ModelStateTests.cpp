// The model state's fresh form, checkpoint keeping, rollback and refusals, and the checkpoints a
// pass records, over small hand-made states.
#include <functional>

#include <gtest/gtest.h>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/state/Qwen4PassCheckpoints.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using DeltaNet = Qwen4ModelStateLayers::GatedDeltaNet;
using Attention = Qwen4ModelStateLayers::SparseAttention;

Qwen4SparseAttentionGeometry attentionGeometry() {
    return Qwen4SparseAttentionGeometry(64, 4, 2, 32, 16, 10000, 2, 32, 8, 4, 1e-6f,
                                        Qwen4SparseAttentionNormConvention::offsetOne,
                                        Qwen4SparseAttentionTieRule::lowerGroupIndex);
}

// Only the n-gram size and the end id vary between tests: they decide how many ids a fresh state
// holds and what fills them.
Qwen4NGramGeometry ngramGeometry(std::int64_t n, std::int64_t eos) {
    return Qwen4NGramGeometry::make(1000, n, 2, 10, 64, 1234, eos, 0);
}

// Turns the outcome of a call into text, so one comparison covers the error case and its exact
// wording. Another Qwen4Error case gets a prefix and a call that returns gives "no error";
// exceptions of other types pass through and fail the test.
std::string operatorInputMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const Qwen4Error& error) {
        const auto* found = std::get_if<Qwen4Error::OperatorInput>(&error.errorCase());
        return found ? found->message : std::string("other case: ") + error.what();
    }
    return "no error";
}

// A DeltaNet state whose arrays are tagged by `value` (and sized by `rows`).
Qwen4GatedDeltaNet::State deltaNetState(float value, std::int64_t positions, int rows = 3) {
    // Both arrays are filled with the same value, so reading one element is enough to identify the
    // state later.
    return {tensor::full({rows, 4}, value), tensor::full({2, 2, 2}, value), positions};
}

// The array is made contiguous and evaluated before its data pointer is read. One element stands
// for the whole state because deltaNetState fills uniformly.
float tag(const Qwen4GatedDeltaNet::State& state) {
    const auto values = tensor::contiguous(state.convInputs);
    tensor::eval({values});
    return values.data<float>()[0];
}

// The position is written into the layer 0 tag and the n-gram ids as well, so a restored state
// shows which checkpoint each of its parts came from.
Qwen4ModelState::Checkpoint checkpoint(std::int64_t position) {
    Qwen4ModelState::Checkpoint c;
    c.position = position;
    c.gatedDeltaNet.insert_or_assign(0, deltaNetState(static_cast<float>(position), position));
    c.ple.ngram.ids = {position, position};
    return c;
}

TEST(Qwen4ModelState, AFreshStateHasACachePerAttentionLayerAndNoDeltaNetState) {
    std::vector<Qwen4LayerSpec> layers;
    for (std::int64_t i = 0; i < 48; ++i) {
        // Every fourth layer, 3, 7 up to 47, is an attention layer, which makes 12 caches and 36
        // DeltaNet layers out of 48.
        layers.push_back(
            {i, i % 4 == 3 ? Qwen4LayerKind::sparseAttention : Qwen4LayerKind::gatedDeltaNet, i == 0, false});
    }
    const auto state = Qwen4ModelState::make(layers, attentionGeometry(), 2, ngramGeometry(3, 0));
    std::int64_t caches = 0, empty = 0;
    for (const auto& layer : state.layers) {
        if (const auto* a = std::get_if<Attention>(&layer)) {
            ++caches;
            EXPECT_EQ(a->cache.rollbackWindow(), 2);
            EXPECT_EQ(a->cache.blockPositions(), 2048);
        } else if (!std::get<DeltaNet>(layer).state) {
            ++empty;
        }
    }
    EXPECT_EQ(caches, 12);
    EXPECT_EQ(empty, 36);
    EXPECT_EQ(state.position, 0);
    EXPECT_TRUE(state.checkpoints.empty());
    // An n-gram size of 3 needs the two previous ids, and a fresh state fills them with the end
    // id.
    EXPECT_EQ(state.ple.ngram.ids, (std::vector<std::int64_t>{0, 0}));
    EXPECT_FALSE(state.ple.convolution.has_value());
    EXPECT_EQ(state.bytes(), 0);
    // Size 2 leaves one id. The end id 7 shows that the filling is the given id and not merely
    // zero.
    EXPECT_EQ(Qwen4ModelState::make({}, attentionGeometry(), 0, ngramGeometry(2, 7)).ple.ngram.ids,
              (std::vector<std::int64_t>{7}));
    EXPECT_THROW(Qwen4ModelState::make({}, attentionGeometry(), -1, ngramGeometry(2, 7)), Qwen4Error);
}

// The positions in kept are those expected to remain after checkpoints 5 to 9 are appended under
// the window.
struct AppendCase {
    const char* name;
    std::int64_t window;
    std::vector<std::int64_t> kept;
};

class Qwen4ModelStateAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(Qwen4ModelStateAppend, KeepsTheNewestWindow) {
    Qwen4ModelState state;
    // The window is set before the append, since appendCheckpoints trims to it.
    state.rollbackWindow = GetParam().window;
    state.position = 10;
    std::vector<Qwen4ModelState::Checkpoint> five;
    for (std::int64_t p = 5; p < 10; ++p) five.push_back(checkpoint(p));
    state.appendCheckpoints(five);
    std::vector<std::int64_t> positions;
    for (const auto& c : state.checkpoints) positions.push_back(c.position);
    EXPECT_EQ(positions, GetParam().kept);
}

// The windows are smaller than the five checkpoints, zero, and larger than five, where nothing is
// dropped.
INSTANTIATE_TEST_SUITE_P(Cases, Qwen4ModelStateAppend,
                         ::testing::Values(AppendCase{"windowThree", 3, {7, 8, 9}}, AppendCase{"windowZero", 0, {}},
                                           AppendCase{"windowLarger", 9, {5, 6, 7, 8, 9}}),
                         [](const auto& info) { return std::string(info.param.name); });

// At position 10, window 4, checkpoints 6..9; layer 0 DeltaNet, layer 1 DeltaNet without state at 8.
Qwen4ModelState stateAtTen() {
    Qwen4ModelState state;
    state.position = 10;
    state.rollbackWindow = 4;
    // The live tags 10 and 20 differ from every checkpoint tag (6 to 9 for layer 0, 106, 107 and
    // 109 for layer 1), so a layer left unrestored would show.
    state.layers = {DeltaNet{deltaNetState(10, 10)}, DeltaNet{deltaNetState(20, 10)}};
    state.ple.ngram.ids = {10, 10};
    for (std::int64_t p = 6; p < 10; ++p) {
        auto c = checkpoint(p);
        if (p != 8) c.gatedDeltaNet.insert_or_assign(1, deltaNetState(static_cast<float>(100 + p), p));
        state.checkpoints.push_back(c);
    }
    return state;
}

TEST(Qwen4ModelState, TruncationRestoresACheckpointAndKeepsTheOlderOnes) {
    const auto state = stateAtTen();
    // Truncating to the current position is allowed and drops no checkpoint.
    const auto same = state.truncated(10);
    EXPECT_EQ(same.position, 10);
    EXPECT_EQ(same.checkpoints.size(), 4u);

    // The checkpoint at 8 becomes the state itself, so only those at 6 and 7 remain behind it.
    const auto back = state.truncated(8);
    EXPECT_EQ(back.position, 8);
    EXPECT_EQ(back.rollbackWindow, 4);
    ASSERT_EQ(back.checkpoints.size(), 2u);
    EXPECT_EQ(back.checkpoints[1].position, 7);
    EXPECT_EQ(tag(*std::get<DeltaNet>(back.layers[0]).state), 8.0f);
    // Layer 1 had no state at 8: it has none after the rollback.
    EXPECT_FALSE(std::get<DeltaNet>(back.layers[1]).state.has_value());
    EXPECT_EQ(back.ple.ngram.ids, (std::vector<std::int64_t>{8, 8}));
    EXPECT_EQ(back.earliestRestorablePosition(), 6);
    // The state given is unchanged, and the rolled-back one rolls back further.
    EXPECT_EQ(state.position, 10);
    // Layer 1 has no state at 8 but had one at 6, tagged 100 + 6, so a second rollback brings it
    // back from the checkpoints that were kept.
    EXPECT_EQ(tag(*std::get<DeltaNet>(back.truncated(6).layers[1]).state), 106.0f);

    // Checkpoints appended later follow the kept ones.
    auto advanced = back;
    // The position moves on first, as after a one-token pass from 8, whose checkpoint is at 8.
    advanced.position = 9;
    advanced.appendCheckpoints({checkpoint(8)});
    EXPECT_EQ(advanced.checkpoints.size(), 3u);
    EXPECT_EQ(advanced.checkpoints.back().position, 8);
}

// The message is compared in full, so the wording and the numbers in it are part of what is
// tested.
struct RefusalCase {
    const char* name;
    std::int64_t target;
    bool withoutCheckpoints;
    const char* message;
};

class Qwen4ModelStateRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Qwen4ModelStateRefusal, NamesTheRuleAndChangesNothing) {
    auto state = stateAtTen();
    if (GetParam().withoutCheckpoints) {
        // With no checkpoints left, the earliest restorable position is the state's own, which is
        // why the expected message says 7.
        state.checkpoints.clear();
        state.position = 7;
    }
    EXPECT_EQ(operatorInputMessage([&] { (void)state.truncated(GetParam().target); }), GetParam().message);
}

// Two targets lie before the earliest restorable position and one lies ahead of the state; the
// forward case has its own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4ModelStateRefusal,
    ::testing::Values(RefusalCase{"beforeTheWindow", 5, false,
                                  "position 5 is outside the rollback window: the state at 10 keeps checkpoints from 6 "
                                  "(window 4)"},
                      RefusalCase{"forward", 11, false, "cannot truncate a state at position 10 forward to 11"},
                      RefusalCase{"noCheckpoints", 6, true,
                                  "position 6 is outside the rollback window: the state at 7 keeps checkpoints from 7 "
                                  "(window 4)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4ModelState, BytesAndArraysCountLayersConvolutionAndCheckpoints) {
    auto state = stateAtTen();
    state.ple.convolution = tensor::zeros({4, 8});
    state.checkpoints[0].ple.convolution = tensor::zeros({4, 8});
    // Two layer states, the convolution, 4 checkpoints (7 DeltaNet states) and one convolution.
    const auto arrays = state.arrays();
    // Each DeltaNet state holds two arrays: 4 for the live layers, 14 for the checkpoints (four at
    // layer 0, three at layer 1, which has none at 8) and 2 convolutions, 20 in total.
    EXPECT_EQ(arrays.size(), 2u * 2 + 1 + 7 * 2 + 1);
    // 12 + 8 float32 elements make 80 bytes per state.
    const std::int64_t perState = (3 * 4 + 8) * 4;
    // Nine states give 720 bytes and two 4 x 8 convolutions 256, so 976. The n-gram ids are
    // present but add nothing.
    EXPECT_EQ(state.bytes(), 9 * perState + 2 * 4 * 8 * 4);
}

// One pass and what it should keep: deltaNetKeep is the number of states the layer is asked for,
// which exceeds the number of checkpoints by one unless the whole pass is kept or nothing was
// asked for.
struct PassCase {
    const char* name;
    std::int64_t start, tokens, window;
    std::int64_t deltaNetKeep;
    std::vector<std::int64_t> positions;  // of the checkpoints
    bool startFromBefore;                 // the start's checkpoint holds the state before the pass
};

class Qwen4PassCheckpointsCases : public ::testing::TestWithParam<PassCase> {};

TEST_P(Qwen4PassCheckpointsCases, RecordsTheKeptPositions) {
    const auto& c = GetParam();
    Qwen4PassCheckpoints pass(c.start, c.tokens, c.window);
    EXPECT_EQ(pass.gatedDeltaNetKeep(), c.deltaNetKeep);
    // The layer returns the states after its last deltaNetKeep positions, tagged by position.
    std::vector<Qwen4GatedDeltaNet::State> states;
    // For end 105 and 4 states this runs from 102 to 105. With 0 states it starts past the end and
    // the vector stays empty.
    for (std::int64_t p = pass.end() - c.deltaNetKeep + 1; p <= pass.end(); ++p) {
        states.push_back(deltaNetState(static_cast<float>(p), p));
    }
    // The tag -1 cannot be a position, so it marks a state taken from before the pass.
    pass.recordGatedDeltaNet(0, deltaNetState(-1, c.start), states);
    pass.recordGatedDeltaNet(1, std::nullopt, states);  // a layer that had no state before the pass
    Qwen4PLE::State before;
    before.ngram.ids = {-5};
    const auto checkpoints = pass.checkpoints(before);
    std::vector<std::int64_t> positions;
    for (const auto& checkpoint : checkpoints) {
        positions.push_back(checkpoint.position);
        EXPECT_EQ(checkpoint.ple.ngram.ids, before.ngram.ids);  // no PLE recorded: the state before the pass
        const bool fromBefore = checkpoint.position == c.start && c.startFromBefore;
        // An assertion rather than an expectation, because the at() below would throw on a missing
        // entry.
        ASSERT_EQ(checkpoint.gatedDeltaNet.count(0), 1u) << checkpoint.position;
        EXPECT_EQ(tag(checkpoint.gatedDeltaNet.at(0)), fromBefore ? -1.0f : static_cast<float>(checkpoint.position));
        // Layer 1 had nothing before the pass, so it is missing only where the checkpoint takes
        // its states from there.
        EXPECT_EQ(checkpoint.gatedDeltaNet.count(1), fromBefore ? 0u : 1u) << checkpoint.position;
    }
    EXPECT_EQ(positions, c.positions);
}

// A zero window over several tokens still asks for one state, the pass's end, but keeps no
// checkpoint.
INSTANTIATE_TEST_SUITE_P(Cases, Qwen4PassCheckpointsCases,
                         ::testing::Values(PassCase{"windowZero", 100, 5, 0, 1, {}, false},
                                           PassCase{"windowThreeOfFive", 100, 5, 3, 4, {102, 103, 104}, false},
                                           PassCase{
                                               "windowCoversThePass", 100, 5, 8, 5, {100, 101, 102, 103, 104}, true},
                                           PassCase{"windowEqualsThePass", 0, 4, 4, 4, {0, 1, 2, 3}, true},
                                           // One position: the layer returns no position states; its state before the
                                           // pass is the checkpoint at the start.
                                           PassCase{"onePosition", 7, 1, 1, 0, {7}, true},
                                           PassCase{"onePositionWideWindow", 7, 1, 5, 0, {7}, true},
                                           PassCase{"onePositionWindowZero", 7, 1, 0, 0, {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4PassCheckpoints, PLEStatesFollowTheTokensAndTheWindow) {
    // Three tokens under a window of 3 keep the whole pass, so the checkpoints are at 20, 21 and
    // 22.
    Qwen4PassCheckpoints pass(20, 3, 3);
    Qwen4PLE::State before;
    before.ngram.ids = {1, 2};
    // The value -1 differs from all window rows, so the first checkpoint can be seen to copy the
    // earlier convolution instead of slicing row 0.
    before.convolution = tensor::full({2, 1}, -1.0f);
    // Window rows: 2 held rows then one per token, valued by row.
    const std::vector<float> rows{0, 1, 2, 3, 4};
    const tensor::array window(rows.data(), {5, 1}, tensor::float32);
    const std::vector<std::int64_t> tokens{7, 8, 9};
    pass.recordPLE(before, tokens, window, 2);
    // The fallback passed here is a default state, so the ids checked below must come from
    // recordPLE.
    const auto checkpoints = pass.checkpoints(Qwen4PLE::State{});
    ASSERT_EQ(checkpoints.size(), 3u);
    EXPECT_EQ(checkpoints[0].ple.ngram.ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(checkpoints[1].ple.ngram.ids, (std::vector<std::int64_t>{2, 7}));
    EXPECT_EQ(checkpoints[2].ple.ngram.ids, (std::vector<std::int64_t>{7, 8}));
    const auto value = [](const std::optional<tensor::array>& a, int row) {
        const auto c = tensor::contiguous(*a);
        tensor::eval({c});
        return c.data<float>()[row];
    };
    EXPECT_EQ(value(checkpoints[0].ple.convolution, 0), -1.0f);
    // The second checkpoint holds window rows 1 and 2, so its first row is 1.
    EXPECT_EQ(value(checkpoints[1].ple.convolution, 0), 1.0f);
    // The third holds rows 2 and 3, so its second row is 3.
    EXPECT_EQ(value(checkpoints[2].ple.convolution, 1), 3.0f);
    // Three state rows and three tokens would need six window rows, and there are five.
    EXPECT_THROW(pass.recordPLE(before, tokens, window, 3), Qwen4Error);
    // A pass needs at least one token.
    EXPECT_THROW(Qwen4PassCheckpoints(0, 0, 1), Qwen4Error);
}

}  // namespace
}  // namespace corvane
