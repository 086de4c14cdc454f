/*
 * Holds the sliding-window, ratio-4 and ratio-128 attention layers to a double-precision reference
 * and to themselves. A seeded fixture supplies one whole sequence; tests prefill its first rows,
 * then decode the rest one row at a time, handing each step's state to the next. The operators'
 * roundings are recorded on the way and given to the reference, so recording has to finish before
 * the reference runs. Other tests compare a decode step with the last row of a longer prefill, and
 * pin the exact messages for bad inputs, geometries and decode states.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-v4/operators/CompressedAttentionSteps.hpp"
#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "deepseek-v4/operators/DeepSeekV4CausalCompressedAttention.hpp"
#include "deepseek-v4/operators/DeepSeekV4CompressedAttention.hpp"
#include "deepseek-v4/operators/DeepSeekV4RoundingCapture.hpp"
#include "deepseek-v4/operators/DeepSeekV4SparseAttention.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

namespace R4 = DeepSeekV4CompressedAttention;
namespace R128 = DeepSeekV4CausalCompressedAttention;

// Returns the refusal's message, or "no error" when the call succeeds, so a missing refusal shows
// up as a text mismatch. Exceptions of other types pass through and fail the test.
std::string layerRefusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.what();
    }
    return "no error";
}

// Rows first ..< end of a two-dimensional array, with all its columns.
tensor::array rowsOf(const tensor::array& a, int first, int end) {
    return tensor::slice(a, {first, 0}, {end, a.shape(1)});
}

// Seeded inputs of a whole sequence for one layer kind, held both ways.
struct LayerFixture {
    // The rotary part covers R = 64 of the D = 128 head dimensions. W and topK are small so that
    // short sequences already wrap the window and offer more compressed rows than may be chosen.
    static constexpr int H = 2, D = 128, R = 64, W = 4, IH = 2, ID = 64, topK = 2;
    static constexpr float eps = 1e-6f;
    // 0 for the plain sliding window, otherwise 4 or 128, the number of positions one compressed
    // row stands for.
    int ratio;
    int S;
    // These arguments must stay equal to those of the rotaryFrequencies call in referenceLayer, or
    // the two sides rotate differently.
    DeepSeekV4RotaryParameters rotary = DeepSeekV4RotaryParameters::make(R, 64, 10000, 4, 32, 1);
    // Each entry holds the same values twice: as an array for the operators and as a matrix for
    // the reference.
    std::map<std::string, v4test::Seeded> arrays;

    LayerFixture(int ratio, int sequence) : ratio(ratio), S(sequence) {
        // The ratio-4 compressor reads 2 · 128 = 256 columns per position, the others 128.
        const int width = ratio == 4 ? 2 * D : D;
        // Ratio 0 has no compressor, but its bias table still gets one row so that it is not
        // empty.
        const int biasRows = ratio == 0 ? 1 : ratio;
        // The seed grows by one with each add, so the order of the calls below fixes the values:
        // at ratio 4 queries take seed 104 and windowKeyValues 105. Inserting an array in the
        // middle changes all those after it.
        std::uint32_t seed = 100 + static_cast<std::uint32_t>(ratio);
        const auto add = [&](const std::string& name, tensor::Shape shape, double low = -1, double high = 1) {
            arrays.emplace(name, v4test::seeded(seed++, shape, low, high));
        };
        add("queries", {S, H * D});
        add("windowKeyValues", {S, D});
        add("compressorValues", {S, width});
        add("compressorScores", {S, width}, -2, 2);
        add("indexQueries", {S, IH * ID});
        add("indexHeadWeights", {S, IH});
        add("indexCompressorValues", {S, 2 * ID});
        add("indexCompressorScores", {S, 2 * ID}, -2, 2);
        // Norm weights are drawn from 0.5 to 1.5, which keeps them positive and away from zero.
        add("keyValueNorm", {D}, 0.5, 1.5);
        add("sinks", {H});
        add("compressorPositionalBias", {biasRows, width});
        add("compressorNorm", {D}, 0.5, 1.5);
        add("indexCompressorPositionalBias", {4, 2 * ID});
        add("indexCompressorNorm", {ID}, 0.5, 1.5);
    }
    // Looks up with at, so a misspelt name throws instead of adding an empty entry.
    const tensor::array& a(const std::string& name) const { return arrays.at(name).array; }
    const v4reference::Matrix& m(const std::string& name) const { return arrays.at(name).matrix; }

    R4::Geometry geometry4(int maximum = 64) const {
        return R4::Geometry::make(H, D, R, W, 4, maximum, IH, ID, topK, eps, rotary);
    }
    R128::Geometry geometry128(int maximum = 512) const {
        return R128::Geometry::make(H, D, R, W, 128, maximum, eps, rotary);
    }

    // Projections of positions first ..< end, cut from the one seeded sequence, so a position has
    // the same inputs whether it is prefilled or decoded. The braces fill the fields by order;
    // values and scores share a shape, so a swap would compile and pass the shape checks.
    R4::ProjectedInputs inputs4(int first, int end) const {
        const auto r = [&](const char* name) { return rowsOf(a(name), first, end); };
        return {r("queries"),      r("windowKeyValues"),  r("compressorValues"),      r("compressorScores"),
                r("indexQueries"), r("indexHeadWeights"), r("indexCompressorValues"), r("indexCompressorScores")};
    }
    R4::Parameters parameters4() const {
        return {a("keyValueNorm"),
                a("sinks"),
                a("compressorPositionalBias"),
                a("compressorNorm"),
                a("indexCompressorPositionalBias"),
                a("indexCompressorNorm")};
    }
    R128::ProjectedInputs inputs128(int first, int end) const {
        const auto r = [&](const char* name) { return rowsOf(a(name), first, end); };
        return {r("queries"), r("windowKeyValues"), r("compressorValues"), r("compressorScores")};
    }
    R128::Parameters parameters128() const {
        return {a("keyValueNorm"), a("sinks"), a("compressorPositionalBias"), a("compressorNorm")};
    }

    // Runs the reference over all S positions at once, prompt and decoded alike; callers pick out
    // the rows they need. With no capture, none of the operators' roundings are handed over.
    v4reference::CompressedLayerOutput reference(const v4reference::CapturedRounding* captured = nullptr) const {
        return v4reference::compressedAttention(referenceLayer(captured));
    }
    // The fixture in the reference's terms. The captured roundings are held by pointer, so they
    // must outlive the returned layer.
    v4reference::CompressedLayer referenceLayer(const v4reference::CapturedRounding* captured = nullptr) const {
        v4reference::CompressedLayer layer;
        layer.captured = captured;
        layer.heads = H;
        layer.headDimension = D;
        layer.ropeDimension = R;
        layer.window = W;
        layer.ratio = ratio;
        layer.indexHeads = IH;
        layer.indexHeadDimension = ID;
        layer.indexTopK = topK;
        layer.epsilon = eps;
        layer.frequencies = v4reference::rotaryFrequencies(R, 64, 10000, 4, 32, 1);
        const auto flat = [&](const char* name, std::int64_t cols) {
            return v4reference::Matrix{S, cols, m(name).values};
        };
        layer.queries = flat("queries", H * D);
        layer.windowKeyValues = m("windowKeyValues");
        layer.compressorValues = m("compressorValues");
        layer.compressorScores = m("compressorScores");
        layer.indexQueries = flat("indexQueries", IH * ID);
        layer.indexHeadWeights = m("indexHeadWeights");
        layer.indexCompressorValues = m("indexCompressorValues");
        layer.indexCompressorScores = m("indexCompressorScores");
        layer.keyValueNorm = m("keyValueNorm").values;
        layer.sinks = m("sinks").values;
        layer.compressorNorm = m("compressorNorm").values;
        layer.indexCompressorNorm = m("indexCompressorNorm").values;
        layer.compressorPositionalBias = m("compressorPositionalBias");
        layer.indexCompressorPositionalBias = m("indexCompressorPositionalBias");
        return layer;
    }
};

// One position's output for both heads side by side, H · D = 256 values.
std::vector<double> referenceRow(const v4reference::Matrix& attention, int row) { return attention.row(row); }

// What the operators rounded, as the reference takes it.
v4reference::CapturedRounding capturedRounding(const DeepSeekV4RoundingCapture& capture) {
    using Site = DeepSeekV4RoundingCapture::Site;
    // Copies one site's rows, keyed by position, into doubles. Prefill and the later decodes
    // record into the same capture, so the map covers the whole sequence once both have run.
    const auto convert = [&](Site site) {
        std::map<std::int64_t, std::vector<double>> rows;
        for (const auto& [position, values] : capture.rows(site))
            rows[position] = std::vector<double>(values.begin(), values.end());
        return rows;
    };
    // The order must follow the fields of CapturedRounding; the four maps have one type, so the
    // compiler would not notice a swap.
    return {convert(Site::windowKeyValues), convert(Site::compressedKeyValues), convert(Site::indexQueries),
            convert(Site::indexKeys)};
}

// Layers are held to 1e-4, or 1e-2 where a rounded value sits within 1e-5 of a code boundary.
double layerTolerance(const v4reference::CompressedLayerOutput& ref) {
    // Next to a code boundary a tiny float32 difference can change which code a value rounds to,
    // which moves the output far more than ordinary arithmetic error. A nearest distance of 4e-6
    // gives 1e-2, one of 3e-4 gives 1e-4.
    return ref.nearestBoundary < 1e-5 ? 1e-2 : 1e-4;
}

// The sliding-window layer's attention as the operators compose it: queries and window rows
// prepared, the window lists, sparse attention with sinks, the inverse rotary tail. Prefill over
// the first `prompt` rows; each later position decodes against a ring of W slots.
struct WindowAttention {
    // Held by reference: the fixture must outlive this object.
    const LayerFixture& f;
    // Differs from the fixture's rotary in its second argument, 0 instead of 64. A test that
    // compares with the reference has to give the reference the same change.
    DeepSeekV4RotaryParameters rotary = DeepSeekV4RotaryParameters::make(LayerFixture::R, 0, 10000, 4, 32, 1);
    // Null records nothing. When set, both the prefill and the decodes record here.
    DeepSeekV4RoundingCapture* capture = nullptr;

    // Carries a pointer to this object's rotary member, so the result must not outlive the object.
    deepseekV4::compressedSteps::RowGeometry rowGeometry() const {
        return {LayerFixture::H, LayerFixture::D, LayerFixture::R, LayerFixture::eps, &rotary, capture};
    }
    // Attends positions first ..< end over the given table. The lists must have been built for
    // that table: prompt rows in prefill, ring slots in decode. The same absolute positions serve
    // the queries' preparation and the inverse rotation, which have to agree. The logits are
    // scaled by 1/√128 ≈ 0.088.
    tensor::array attend(int first, int end, const tensor::array& table, const DeepSeekV4IndexLists& lists) const {
        namespace steps = deepseekV4::compressedSteps;
        const auto positions = steps::positionRange(first, end - first);
        const auto queries = steps::prepareQueries(rowsOf(f.a("queries"), first, end), positions, rowGeometry());
        const auto out = DeepSeekV4SparseAttention::attend(queries, table, f.a("sinks"), lists, true, true, nullptr,
                                                           static_cast<float>(1 / std::sqrt(double{LayerFixture::D})));
        return steps::rotaryTail(out, positions, rowGeometry(), true);
    }
    // Prepares the rows at their absolute positions, so a row made alone during decode equals the
    // one a prefill would make.
    tensor::array windowRows(int first, int end) const {
        namespace steps = deepseekV4::compressedSteps;
        return steps::prepareKeyValueRows(rowsOf(f.a("windowKeyValues"), first, end), f.a("keyValueNorm"),
                                          steps::positionRange(first, end - first), rowGeometry(), nullptr, false,
                                          DeepSeekV4RoundingCapture::Site::windowKeyValues);
    }
    // The table is the whole prompt, not a ring, so the list entries are the positions themselves.
    tensor::array prefill(int prompt) const {
        return attend(0, prompt, windowRows(0, prompt), DeepSeekV4AttentionIndices::window(LayerFixture::W, prompt, 0));
    }
    // Outputs of positions prompt ..< end, one decode at a time.
    std::vector<tensor::array> decodeAfter(int prompt, int end) const {
        // Seeded from the prompt's prepared rows; from here on the ring alone carries what earlier
        // positions leave behind.
        tensor::array ring = slidingWindowSeed(windowRows(0, prompt), LayerFixture::W);
        std::vector<tensor::array> outputs;
        for (int p = prompt; p < end; ++p) {
            // Position p replaces the row that has just left the window: p = 9 goes to slot 9 % 4
            // = 1, which held position 5. This comes before attend because a token also attends
            // its own row.
            ring = slidingWindowAppend(ring, p % LayerFixture::W, windowRows(p, p + 1));
            outputs.push_back(attend(p, p + 1, ring, DeepSeekV4AttentionIndices::window(LayerFixture::W, 1, p)));
        }
        return outputs;
    }
};

// Composes the layer from its steps and compares prefill and each decode with the reference, on
// roundings recorded from this very run.
TEST(DeepSeekV4SlidingWindowAttentionTest, PrefillAndDecodeMatchTheReferenceAtEveryPosition) {
    const LayerFixture f(0, 11);
    DeepSeekV4RoundingCapture capture;
    WindowAttention window{f};
    window.capture = &capture;
    const int prompt = 2;  // shorter than the window: the ring starts with empty slots and then wraps
    const auto prefill = window.prefill(prompt);
    const auto decoded = window.decodeAfter(prompt, f.S);
    // Taken after both prefill and decodes, since earlier the capture would lack the decoded
    // positions.
    const auto captured = capturedRounding(capture);
    v4reference::CompressedLayer layer = f.referenceLayer(&captured);
    // Matches the window layer's own rotary parameters, whose second argument is 0.
    layer.frequencies = v4reference::rotaryFrequencies(f.R, 0, 10000, 4, 32, 1);
    const auto ref = v4reference::compressedAttention(layer);
    // The reference's own values must agree with the recorded ones first; otherwise handing them
    // over could hide a wrong rounding in the operators.
    EXPECT_LE(ref.capturedDifference, 1e-5);
    const double tolerance = layerTolerance(ref);
    const auto ours = v4test::hostDoubles(prefill);
    // The reference's output covers all 11 positions, so only its first 2 · 2 · 128 = 512 values
    // belong to the prompt.
    EXPECT_LE(v4test::relativeDifference(ours, std::vector<double>(ref.attention.values.begin(),
                                                                   ref.attention.values.begin() + prompt * f.H * f.D)),
              tolerance);
    for (int p = prompt; p < f.S; ++p) {
        SCOPED_TRACE("decode at " + std::to_string(p));
        EXPECT_LE(v4test::relativeDifference(decoded[static_cast<std::size_t>(p - prompt)],
                                             v4reference::Matrix{1, f.H * f.D, referenceRow(ref.attention, p)}),
                  tolerance);
        // At ratio 0 the reference must choose no compressed rows at all.
        EXPECT_TRUE(ref.compressedRows[static_cast<std::size_t>(p)].empty());
    }
}

TEST(DeepSeekV4SlidingWindowAttentionTest, DecodeAfterPrefillEqualsTheLastRowOfTheLongerPrefill) {
    const LayerFixture f(0, 10);
    const WindowAttention window{f};
    // Before the window fills, at its last empty slot, and after the ring wrapped twice.
    for (const int t : {1, 3, 9}) {
        SCOPED_TRACE(t);
        const auto step = window.decodeAfter(t, t + 1).front();
        const auto longer = window.prefill(t + 1);
        // A prefill of t + 1 rows has position t as its last row, the very position the single
        // decode step computed.
        const auto last = v4test::hostDoubles(tensor::slice(longer, {t, 0, 0}, {t + 1, f.H, f.D}));
        // Both sides are float32 runs of the same operators, so the bound is tighter than the one
        // against the reference.
        EXPECT_LE(v4test::relativeDifference(v4test::hostDoubles(step), last), 1e-5);
    }
}

TEST(DeepSeekV4CompressedAttentionTest, PrefillThenDecodeMatchTheReferenceAtEveryPosition) {
    // The 9 prompt rows make two compressed rows and leave one position waiting in the compressor;
    // the 12 decodes then complete three more, at positions 11, 15 and 19.
    const LayerFixture f(4, 21);
    const int prompt = 9;
    int cancellationChecks = 0;
    // Counts how often prefill calls back for cancellation, so a dropped or added check shows.
    const auto check = [&] { ++cancellationChecks; };
    DeepSeekV4RoundingCapture capture;
    const auto prefill = R4::prefill(f.inputs4(0, prompt), f.parameters4(), f.geometry4(), std::int64_t{f.S}, false,
                                     check, nullptr, true, &capture);
    EXPECT_EQ(cancellationChecks, 4);
    ASSERT_EQ(prefill.attention.shape(), (tensor::Shape{prompt, f.H, f.D}));
    ASSERT_TRUE(prefill.state.has_value());
    EXPECT_EQ(prefill.state->completedCompressedCount, 2);
    // The compressed cache is sized for the run's limit, not for the prompt: 21 / 4 = 5 rows, of
    // which 9 / 4 = 2 are filled so far.
    EXPECT_EQ(prefill.state->compressedKeyValues.shape(), (tensor::Shape{5, f.D}));
    R4::State state = *prefill.state;
    std::vector<tensor::array> decoded;
    std::vector<std::vector<std::int64_t>> decodedLists;
    for (int a = prompt; a < f.S; ++a) {
        // Each step must get the state the step before returned, as decode refuses a position that
        // does not follow its cache. The shared capture adds this position's roundings to the
        // prompt's.
        const auto step = R4::decode(
            f.inputs4(a, a + 1), f.parameters4(), f.geometry4(), a, state, [] {}, nullptr, false, &capture);
        decoded.push_back(step.attention);
        decodedLists.push_back(step.indices);
        // Position a closes a block when a + 1 is a multiple of 4: at 11 the count rises from 2 to
        // 12 / 4 = 3.
        EXPECT_EQ(step.state.completedCompressedCount, (a + 1) / 4);
        state = step.state;
    }
    // The reference rounds exactly what the operators rounded, after checking it against its own.
    const auto captured = capturedRounding(capture);
    const auto ref = f.reference(&captured);
    // Checked before the outputs, so that an operator's wrong rounding cannot pass by being fed to
    // both sides.
    EXPECT_LE(ref.capturedDifference, 1e-5);
    const double tolerance = layerTolerance(ref);
    const auto ours = v4test::hostDoubles(prefill.attention);
    for (int t = 0; t < prompt; ++t) {
        SCOPED_TRACE("prefill row " + std::to_string(t));
        EXPECT_LE(v4test::relativeDifference(
                      std::vector<double>(ours.begin() + t * f.H * f.D, ours.begin() + (t + 1) * f.H * f.D),
                      referenceRow(ref.attention, t)),
                  tolerance);
    }
    // Queries 0-2 see no compressed row, 3-6 row 0 (behind the 9 window rows), 7-8 rows 0 and 1.
    EXPECT_EQ(prefill.indices[2], (std::vector<std::int64_t>{0, 1, 2, -1, -1, -1}));
    // Entries after the first W = 4 are compressed rows, numbered behind the 9 window rows. Six
    // positions complete one block, so query 5 gets row 0 as entry 9, and -1 fills the second
    // place.
    EXPECT_EQ(std::vector<std::int64_t>(prefill.indices[5].begin() + 4, prefill.indices[5].end()),
              (std::vector<std::int64_t>{9, -1}));
    // With two complete rows and topK = 2 neither place is padding, so subtracting 9 gives real
    // row numbers, compared with the reference's choice in order.
    for (int t = 7; t < 9; ++t) {
        std::vector<std::int64_t> chosen;
        for (auto e : std::vector<std::int64_t>(prefill.indices[t].begin() + 4, prefill.indices[t].end()))
            chosen.push_back(e - 9);
        EXPECT_EQ(chosen, ref.compressedRows[t]) << t;
    }
    for (int a = prompt; a < f.S; ++a) {
        SCOPED_TRACE("decode at " + std::to_string(a));
        EXPECT_LE(v4test::relativeDifference(decoded[static_cast<std::size_t>(a - prompt)],
                                             v4reference::Matrix{1, f.H * f.D, referenceRow(ref.attention, a)}),
                  tolerance);
        const auto& list = decodedLists[static_cast<std::size_t>(a - prompt)];
        // In decode the compressed rows lie behind the W ring slots, so the offset is 4 rather
        // than the prompt's 9. From position 9 on at least two rows are complete, so no -1 appears
        // here.
        std::vector<std::int64_t> chosen(list.begin() + f.W, list.end());
        for (auto& e : chosen) e -= f.W;
        EXPECT_EQ(chosen, ref.compressedRows[a]);
    }
    // Decode at the limit is refused.
    EXPECT_EQ(layerRefusal([&] {
                  // The loop left the state at position 21, the limit given to prefill. The
                  // geometry allows 64, so it is the run's own limit that refuses.
                  R4::decode(
                      f.inputs4(0, 1), f.parameters4(), f.geometry4(), f.S, state, [] {}, nullptr, false);
              }),
              "invalid DeepSeek V4 attention input: decode position 21 reaches this run's limit 21");
}

// One decode step must reproduce the last row of a prefill that is one position longer,
// independently of the reference.
TEST(DeepSeekV4CompressedAttentionTest, DecodeAfterPrefillEqualsTheLastRowOfTheLongerPrefill) {
    const LayerFixture f(4, 14);
    // Position 7 completes a block, 8 and 12 come right after one. At 12 three compressed rows
    // compete for two places, so the selection counts too.
    for (const int t : {7, 8, 12}) {
        SCOPED_TRACE(t);
        // A limit of t + 1 leaves room for exactly the one decode that follows.
        const auto shorter = R4::prefill(
            f.inputs4(0, t), f.parameters4(), f.geometry4(), std::int64_t{t + 1}, false, [] {}, nullptr, false);
        const auto step = R4::decode(
            f.inputs4(t, t + 1), f.parameters4(), f.geometry4(), t, *shorter.state, [] {}, nullptr, false);
        // With prefill-only set, a limit of 0 is accepted and no decode state is made.
        const auto longer = R4::prefill(
            f.inputs4(0, t + 1), f.parameters4(), f.geometry4(), std::int64_t{0}, true, [] {}, nullptr, false);
        EXPECT_FALSE(longer.state.has_value());
        const auto last = v4test::hostDoubles(tensor::slice(longer.attention, {t, 0, 0}, {t + 1, f.H, f.D}));
        EXPECT_LE(v4test::relativeDifference(v4test::hostDoubles(step.attention), last), 1e-5);
    }
}

// Pins the exact message of each refusal, and through it which rule speaks first when an input
// breaks more than one.
TEST(DeepSeekV4CompressedAttentionTest, Refusals) {
    const LayerFixture f(4, 6);
    const std::string attention = "invalid DeepSeek V4 attention input: ";
    // A maximum of 8 lets a prompt of 6 be tried with limits just outside both ends, 5 and 9.
    const auto g = f.geometry4(8);
    const auto noCheck = [] {};
    auto wrongShape = f.inputs4(0, 6);
    // Three columns instead of IH = 2. The other damaged inputs likewise change one thing each, so
    // the message points to it.
    wrongShape.indexHeadWeights = tensor::zeros({6, 3});
    auto integer = f.inputs4(0, 6);
    // The shape stays right, so only the integer type can be refused.
    integer.windowKeyValues = tensor::zeros({6, f.D}, tensor::int32);
    auto nanSinks = f.parameters4();
    // The case using these sinks passes true as prefill's last argument, unlike its neighbours.
    nanSinks.sinks = tensor::full({f.H}, tensor::array(NAN));
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // A sound state at position 6 with room up to 8, so the decode cases fail on their own fault
    // and not on the state.
    const auto state =
        *R4::prefill(f.inputs4(0, 6), f.parameters4(), g, std::int64_t{8}, false, noCheck, nullptr, false).state;
    // The calls are stored and run in the loop below, so they may refer to the locals above. The
    // last two build geometries only: one with a head dimension of 100, one with ratio 128 handed
    // to the ratio-4 layer.
    const Case cases[] = {
        {"shape", [&] { R4::prefill(wrongShape, f.parameters4(), g, std::int64_t{8}, false, noCheck, nullptr, false); },
         attention + "compressed attention projections or parameter tables have incompatible geometry"},
        {"dtype", [&] { R4::prefill(integer, f.parameters4(), g, std::int64_t{8}, false, noCheck, nullptr, false); },
         attention + "compressed attention projections and parameters must be real floating point"},
        {"nan sinks",
         [&] { R4::prefill(f.inputs4(0, 6), nanSinks, g, std::int64_t{8}, false, noCheck, nullptr, true); },
         attention + "compressed attention projection or parameter contains a non-finite value"},
        {"limit below prompt",
         [&] { R4::prefill(f.inputs4(0, 6), f.parameters4(), g, std::int64_t{5}, false, noCheck, nullptr, false); },
         attention + "decode position limit 5 must contain the prompt and not exceed 8"},
        {"limit above maximum",
         [&] { R4::prefill(f.inputs4(0, 6), f.parameters4(), g, std::int64_t{9}, false, noCheck, nullptr, false); },
         attention + "decode position limit 9 must contain the prompt and not exceed 8"},
        {"prompt too long",
         [&] {
             // A limit of 4 does not contain the prompt of 6 either; the expected message shows
             // that the prompt's length is checked against the maximum first.
             R4::prefill(f.inputs4(0, 6), f.parameters4(), f.geometry4(4), std::int64_t{4}, false, noCheck, nullptr,
                         false);
         },
         attention + "prompt length 6 exceeds the configured maximum 4"},
        {"decode two rows", [&] { R4::decode(f.inputs4(0, 2), f.parameters4(), g, 6, state, noCheck, nullptr, false); },
         attention + "incremental compressed attention accepts exactly one token"},
        {"decode skips", [&] { R4::decode(f.inputs4(0, 1), f.parameters4(), g, 7, state, noCheck, nullptr, false); },
         attention + "decode position 7 does not follow cache position 6"},
        {"ratio-128 inputs",
         [&] {
             auto wide = f.inputs4(0, 6);
             // 128 columns, as the ratio-128 layer takes them, where ratio 4 needs 256.
             wide.compressorValues = tensor::zeros({6, f.D});
             R4::prefill(wide, f.parameters4(), g, std::int64_t{8}, false, noCheck, nullptr, false);
         },
         attention + "compressed attention projections or parameter tables have incompatible geometry"},
        {"bad geometry", [&] { R4::Geometry::make(2, 100, 64, 4, 4, 64, 2, 64, 2, 1e-6f, f.rotary); },
         "unsupported DeepSeek V4 architecture: ratio-four compressed attention geometry is invalid"},
        {"ratio 128 geometry", [&] { R4::Geometry::make(2, 128, 64, 4, 128, 64, 2, 64, 2, 1e-6f, f.rotary); },
         "unsupported DeepSeek V4 architecture: ratio-four compressed attention geometry is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layerRefusal(c.call), c.message);
    }
    // prefill only: no state, the limit is not looked at.
    EXPECT_FALSE(
        R4::prefill(f.inputs4(0, 6), f.parameters4(), g, std::int64_t{0}, true, noCheck, nullptr, false).state);
}

// Each damage to a decode state a prefill made is refused, and the state as made passes: the rules
// both kinds share (positions, window and compressed caches) for both, each kind's own (index keys,
// the pools' overlap, ratio and width) for it.
TEST(DeepSeekV4CompressedAttentionTest, DecodeStateRulesRefuseEachDamagedState) {
    using Pool = DeepSeekV4CompressorPool::State;
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const auto noCheck = [] {};
    const std::string refused = "invalid DeepSeek V4 attention input: ";

    const LayerFixture four(4, 6);
    const auto g4 = four.geometry4(8);
    // Six positions under a limit of 8: one complete block, two positions pending, and room for 8
    // / 4 = 2 compressed rows. The cases below each break one of these facts.
    const R4::State made4 =
        *R4::prefill(four.inputs4(0, 6), four.parameters4(), g4, std::int64_t{8}, false, noCheck, nullptr, false).state;
    // Wraps a damage into a call that copies the sound state, changes the copy and validates it,
    // so no case sees another's damage. The damage is captured by value because the parameter is
    // gone by the time the call runs.
    const auto damaged4 = [&](auto damage) {
        return [&, damage] {
            R4::State s = made4;
            damage(s);
            R4::validateState(s, g4);
        };
    };
    // The undamaged state has to pass, or the refusals below would prove nothing.
    EXPECT_NO_THROW(R4::validateState(made4, g4));
    // Zeros are enough, since these cases are about shapes and not about contents.
    const auto rows = [](std::int64_t n, std::int64_t width) {
        return tensor::zeros({static_cast<int>(n), static_cast<int>(width)});
    };
    // Takes the pool by value and changes its description only; its values and scores keep the
    // shapes they had.
    const auto otherPool = [](Pool p, std::int64_t ratio, bool overlap, std::int64_t h) {
        p.ratio = ratio;
        p.overlap = overlap;
        p.headDimension = h;
        return p;
    };
    // Numbers for the less obvious cases: the next position 9 passes the limit 8, a limit of 12
    // passes the maximum 8, a completed count of 2 contradicts 6 / 4 = 1, and 3 compressed rows do
    // not match the 2 the limit calls for.
    const Case cases4[] = {
        {"no next position", damaged4([](R4::State& s) { s.nextPosition = 0; })},
        {"next past the limit", damaged4([](R4::State& s) { s.nextPosition = 9; })},
        {"limit past the maximum", damaged4([](R4::State& s) { s.positionLimit = 12; })},
        {"completed count off", damaged4([](R4::State& s) { ++s.completedCompressedCount; })},
        {"window rows",
         damaged4([&](R4::State& s) { s.windowKeyValues = rows(LayerFixture::W + 1, LayerFixture::D); })},
        {"compressed rows", damaged4([&](R4::State& s) { s.compressedKeyValues = rows(3, LayerFixture::D); })},
        {"index key rows", damaged4([&](R4::State& s) { s.indexKeys = rows(1, LayerFixture::ID); })},
        {"pool without overlap",
         damaged4([&](R4::State& s) { s.compressorState = otherPool(s.compressorState, 4, false, LayerFixture::D); })},
        {"index pool of another width", damaged4([&](R4::State& s) {
             // Only the head dimension changes, from the index heads' 64 to the attention heads'
             // 128.
             s.indexCompressorState = otherPool(s.indexCompressorState, 4, true, LayerFixture::D);
         })},
        {"pool of another ratio",
         damaged4([&](R4::State& s) { s.compressorState = otherPool(s.compressorState, 2, true, LayerFixture::D); })},
        {"pool scores of another shape",
         damaged4([&](R4::State& s) { s.compressorState.scores = rows(4, 2 * LayerFixture::D); })},
    };
    for (const Case& c : cases4) {
        SCOPED_TRACE(c.name);
        // All damages share one message, so the trace's case name is what tells which rule failed
        // to refuse.
        EXPECT_EQ(layerRefusal(c.call), refused + "ratio-four decode state has incompatible geometry");
    }

    // 130 positions complete one block of 128 and leave two pending, so both the compressed cache
    // and the pool are in use.
    const LayerFixture wide(128, 130);
    const auto g128 = wide.geometry128(256);
    const R128::State made128 = *R128::prefill(wide.inputs128(0, 130), wide.parameters128(), g128, std::int64_t{256},
                                               false, noCheck, nullptr, false)
                                     .state;
    // The same wrapper as damaged4, for the ratio-128 state and its own validation.
    const auto damaged128 = [&](auto damage) {
        return [&, damage] {
            R128::State s = made128;
            damage(s);
            R128::validateState(s, g128);
        };
    };
    EXPECT_NO_THROW(R128::validateState(made128, g128));
    // The count must be 130 / 128 = 1, so 0 is refused; the limit of 256 calls for two compressed
    // rows, so one is refused.
    const Case cases128[] = {
        {"completed count off", damaged128([](R128::State& s) { s.completedCompressedCount = 0; })},
        {"window rows", damaged128([&](R128::State& s) { s.windowKeyValues = rows(1, LayerFixture::D); })},
        {"compressed rows", damaged128([&](R128::State& s) { s.compressedKeyValues = rows(1, LayerFixture::D); })},
        {"overlapping pool", damaged128([&](R128::State& s) {
             // The overlap that a ratio-4 pool must have is refused here; ratio and width stay as
             // they were.
             s.compressorState = otherPool(s.compressorState, 128, true, LayerFixture::D);
         })},
        {"pool rows", damaged128([&](R128::State& s) { s.compressorState.values = rows(64, LayerFixture::D); })},
    };
    for (const Case& c : cases128) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layerRefusal(c.call), refused + "ratio-128 decode state has incompatible geometry");
    }
}

TEST(DeepSeekV4CausalCompressedAttentionTest, DecodeAcrossBlocksMatchesTheReference) {
    // Decoding starts two positions before the first block ends, so block 0 closes at 127 and
    // block 1 at 255, both during decode, and two more steps follow.
    const LayerFixture f(128, 258);
    const int prompt = 126;
    // The variable comes from the map given here, so the process environment does not affect the
    // test.
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    DeepSeekV4RoundingCapture capture;
    const auto prefill = R128::prefill(
        f.inputs128(0, prompt), f.parameters128(), f.geometry128(), std::int64_t{f.S}, false, [] {}, accounting.get(),
        false, &capture);
    EXPECT_EQ(prefill.state->completedCompressedCount, 0);
    EXPECT_EQ(prefill.indices[125].size(), 4u);  // window only: no compressed entry while S < 128
    R128::State state = *prefill.state;
    std::vector<tensor::array> decoded;
    for (int a = prompt; a < f.S; ++a) {
        SCOPED_TRACE("decode at " + std::to_string(a));
        const auto step = R128::decode(
            f.inputs128(a, a + 1), f.parameters128(), f.geometry128(), a, state, [] {}, accounting.get(), false,
            &capture);
        decoded.push_back(step.attention);
        // Counts the block this position itself completes: 126 gives 0, 127 gives 128 / 128 = 1.
        const std::int64_t complete = (a + 1) / 128;
        ASSERT_EQ(static_cast<std::int64_t>(step.indices.size()), f.W + complete);
        // Nothing is selected at this ratio: each complete block is listed in order behind the W =
        // 4 window slots, so block 1 is entry 5.
        for (std::int64_t j = 0; j < complete; ++j) EXPECT_EQ(step.indices[f.W + j], f.W + j);
        state = step.state;
    }
    EXPECT_EQ(state.completedCompressedCount, 2);
    const auto captured = capturedRounding(capture);
    const auto ref = f.reference(&captured);
    // As at ratio 4, the recorded roundings must match the reference's own before the outputs are
    // compared.
    EXPECT_LE(ref.capturedDifference, 1e-5);
    const auto ours = v4test::hostDoubles(prefill.attention);
    EXPECT_LE(v4test::relativeDifference(ours, std::vector<double>(ref.attention.values.begin(),
                                                                   ref.attention.values.begin() + prompt * f.H * f.D)),
              layerTolerance(ref));
    // Runs over 126 ..< 258, so both block ends and the steps right after them are held to the
    // reference.
    for (int a = prompt; a < f.S; ++a)
        EXPECT_LE(v4test::relativeDifference(decoded[static_cast<std::size_t>(a - prompt)],
                                             v4reference::Matrix{1, f.H * f.D, referenceRow(ref.attention, a)}),
                  layerTolerance(ref))
            << a;
    // Accounting must see the work as well: attention brackets were charged, and the caches'
    // asynchronous evaluations were counted.
    EXPECT_GT(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::sparseAttention).count, 0);
    EXPECT_GT(accounting->evalCensus()->snapshot()->asyncCount(DeepSeekV4EvalSite::blockCache), 0);
}

TEST(DeepSeekV4CausalCompressedAttentionTest, DecodeAfterPrefillEqualsTheLastRowOfTheLongerPrefill) {
    const LayerFixture f(128, 258);
    // t + 1 completes block 0 (t = 127) or block 1 (t = 255); t = 256 follows a completed block.
    for (const int t : {127, 255, 256}) {
        SCOPED_TRACE(t);
        // The shorter prefill stops just before t, so at 127 and 255 the block is closed by decode
        // here and by prefill in the longer run; both must give the same row.
        const auto shorter = R128::prefill(
            f.inputs128(0, t), f.parameters128(), f.geometry128(), std::int64_t{t + 1}, false, [] {}, nullptr, false);
        const auto step = R128::decode(
            f.inputs128(t, t + 1), f.parameters128(), f.geometry128(), t, *shorter.state, [] {}, nullptr, false);
        EXPECT_EQ(step.state.completedCompressedCount, (t + 1) / 128);
        const auto longer = R128::prefill(
            f.inputs128(0, t + 1), f.parameters128(), f.geometry128(), std::int64_t{0}, true, [] {}, nullptr, false);
        const auto last = v4test::hostDoubles(tensor::slice(longer.attention, {t, 0, 0}, {t + 1, f.H, f.D}));
        EXPECT_LE(v4test::relativeDifference(v4test::hostDoubles(step.attention), last), 1e-5);
        // The four window slots plus the complete blocks: 5 entries at t = 127, 6 at 255 and 256.
        EXPECT_EQ(step.indices.size(), static_cast<std::size_t>(f.W + (t + 1) / 128));
    }
}

TEST(DeepSeekV4CausalCompressedAttentionTest, PrefillOverTwoBlocksListsAndRefusals) {
    // 300 positions hold two whole blocks, 256 positions, and 44 that stay uncompressed.
    const LayerFixture f(128, 300);
    const auto prefill = R128::prefill(
        f.inputs128(0, 300), f.parameters128(), f.geometry128(), std::int64_t{0}, true, [] {}, nullptr, false);
    // Compressed entries start behind the 300 window rows. Query 126 comes one position before
    // block 0 is complete and gets only padding; query 127 completes it and may already attend it
    // as entry 300.
    EXPECT_EQ(std::vector<std::int64_t>(prefill.indices[126].begin() + 4, prefill.indices[126].end()),
              (std::vector<std::int64_t>{-1, -1}));
    EXPECT_EQ(std::vector<std::int64_t>(prefill.indices[127].begin() + 4, prefill.indices[127].end()),
              (std::vector<std::int64_t>{300, -1}));
    EXPECT_EQ(std::vector<std::int64_t>(prefill.indices[299].begin() + 4, prefill.indices[299].end()),
              (std::vector<std::int64_t>{300, 301}));
    // No capture is passed, so this comparison also covers the rounding the two sides do
    // separately.
    const auto ref = f.reference();
    EXPECT_LE(v4test::relativeDifference(prefill.attention, ref.attention), 1e-4);

    auto ratio4Shaped = f.inputs128(0, 300);
    // 256 columns, the ratio-4 width, where this layer takes 128; the limit of 300 is in order, so
    // the shape is what gets refused.
    ratio4Shaped.compressorValues = tensor::zeros({300, 2 * f.D});
    EXPECT_EQ(layerRefusal([&] {
                  R128::prefill(
                      ratio4Shaped, f.parameters128(), f.geometry128(), std::int64_t{300}, false, [] {}, nullptr,
                      false);
              }),
              "invalid DeepSeek V4 attention input: causal compressed attention projections or parameters have "
              "incompatible geometry");
    // The fifth argument is the ratio: 4 is refused here just as 128 is by the ratio-4 geometry.
    EXPECT_EQ(layerRefusal([&] { R128::Geometry::make(2, 128, 64, 4, 4, 512, 1e-6f, f.rotary); }),
              "unsupported DeepSeek V4 architecture: ratio-128 causal compressed attention geometry is invalid");
}

}  // namespace
}  // namespace corvane
