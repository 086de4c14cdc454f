// The stream cycle from the name lists, the manifest and the head, the weight stream's schedules
// and reads ahead through a read pipeline (nothing ahead at a bound of 0, the next pass's items
// after the last, takes out of turn, a refused schedule changing nothing), and the JSON forms.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/stream/Qwen4ReadPriority.hpp"
#include "qwen4/stream/Qwen4WeightStream.hpp"

namespace corvane {
namespace {

using Layer = Qwen4StreamItems::Layer;
using HeadWindow = Qwen4StreamItems::HeadWindow;
using FinalMixer = Qwen4StreamItems::FinalMixer;

// Runs the call and turns its outcome into text a test can compare. A Qwen4Error holding the
// expected case gives that case's own message, so a test checks the kind and the wording at once.
// Exceptions of other types pass through and fail the test.
template <typename Case>
std::string qwen4Message(const std::function<void()>& call) {
    try {
        call();
    } catch (const Qwen4Error& error) {
        // get_if gives null when the error holds another case. The prefix then keeps the result
        // from equalling the bare message, even if the wording happens to agree.
        const auto* found = std::get_if<Case>(&error.errorCase());
        return found ? found->message : std::string("other case: ") + error.what();
    }
    // A call that returns normally gives this text, so a missing refusal shows up as a mismatch
    // rather than passing unnoticed.
    return "no error";
}

// A manifest listing a few stream tensors of two layers and the final mixer.
struct SmallModel {
    Qwen4Manifest manifest;
    // Two names in layer 0 and one in layer 1, so its sizes are 100 + 20 = 120 and 7 bytes. The
    // final mixer adds 3 + 4 = 7.
    std::vector<std::vector<std::string>> layers{{"a", "b"}, {"c"}};
    std::vector<std::string> finalMixer{"m1", "m2"};

    SmallModel() {
        for (const auto& [name, bytes] :
             std::vector<std::pair<std::string, std::int64_t>>{{"a", 100}, {"b", 20}, {"c", 7}, {"m1", 3}, {"m2", 4}}) {
            Qwen4Manifest::Tensor tensor;
            tensor.name = name;
            tensor.bytes = bytes;
            manifest.tensors.emplace(name, tensor);
        }
    }
    // The result points into this model, so the model must outlive its use. The tile stride is
    // fixed at 1000 bytes, which makes a head window's size its tile count times 1000.
    Qwen4StreamCycle::Sources sources(std::int64_t tiles = 10, bool pinsLayers = false, bool pinsHead = false) const {
        return {&manifest, &layers, &finalMixer, tiles, 1000, pinsLayers, pinsHead};
    }
};

TEST(Qwen4StreamCycle, LayersThenTheFinalMixerThenHeadWindows) {
    const SmallModel m;
    // Ten tiles in windows of four give windows starting at 0, 4 and 8, and the last one holds the
    // two tiles left over.
    const auto cycle = Qwen4StreamCycle::build(m.sources(), 4);
    EXPECT_EQ(cycle.items, (std::vector<Qwen4StreamItem>{Layer{0}, Layer{1}, FinalMixer{}, HeadWindow{0, 4},
                                                         HeadWindow{4, 4}, HeadWindow{8, 2}}));
    // Bytes stand in the order of the items. The short last window is counted at its real 2 tiles,
    // 2000 bytes, not at the full window's 4000.
    EXPECT_EQ(cycle.itemBytes, (std::vector<std::int64_t>{120, 7, 7, 4000, 4000, 2000}));
    // Two layers and the final mixer come first, so the head windows start at index 3.
    EXPECT_EQ(cycle.firstHeadItem, 3);
    // 120 + 7 + 7 + 10000, the last term being ten tiles of 1000 bytes.
    EXPECT_EQ(cycle.bytes(), 10134u);
    // The range is half open: the window at tile 4 with 4 tiles ends before tile 8.
    EXPECT_EQ(describe(cycle.items[4]), "head tiles 4 ..< 8");
}

// One combination of pinned parts with the cycle expected from three head tiles in windows of two.
// Pinning the layers takes the final mixer out as well.
struct PinCase {
    const char* name;
    bool pinsLayers, pinsHead;
    std::vector<Qwen4StreamItem> items;
    // Equals the number of items when the head is pinned, 3 in that case, so it is then a position
    // past the end and not an item.
    std::int64_t firstHeadItem;
};

class Qwen4StreamCyclePins : public ::testing::TestWithParam<PinCase> {};

TEST_P(Qwen4StreamCyclePins, PinnedPartsAreNotInTheCycle) {
    const auto& c = GetParam();
    // The temporary model lives until the end of this full expression, so the pointers that
    // sources() hands out stay valid throughout build.
    const auto cycle = Qwen4StreamCycle::build(SmallModel().sources(3, c.pinsLayers, c.pinsHead), 2);
    EXPECT_EQ(cycle.items, c.items);
    EXPECT_EQ(cycle.firstHeadItem, c.firstHeadItem);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4StreamCyclePins,
    ::testing::Values(PinCase{"layersPinned", true, false, {HeadWindow{0, 2}, HeadWindow{2, 1}}, 0},
                      PinCase{"headPinned", false, true, {Layer{0}, Layer{1}, FinalMixer{}}, 3},
                      PinCase{"bothPinned", true, true, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4StreamCycle, Refusals) {
    SmallModel m;
    EXPECT_EQ(qwen4Message<Qwen4Error::Configuration>([&] { Qwen4StreamCycle::build(m.sources(), 0); }),
              "a head window of 0 tiles");
    // Changes the model in place. The next lambda calls sources() afterwards and so sees the name
    // that the manifest lacks.
    m.layers[1].push_back("missing");
    EXPECT_EQ(qwen4Message<Qwen4Error::Artifact>([&] { Qwen4StreamCycle::build(m.sources(), 1); }),
              "the manifest has no tensor missing");
    // A second model is needed because the first now has a missing tensor, which would be refused
    // with a different message.
    SmallModel huge;
    // Layer 0 also holds b with 20 bytes, so the sum INT64_MAX + 20 cannot be held and must be
    // refused instead of wrapping to a negative size.
    huge.manifest.tensors.at("a").bytes = INT64_MAX;
    EXPECT_EQ(qwen4Message<Qwen4Error::Artifact>([&] { Qwen4StreamCycle::build(huge.sources(), 1); }),
              "the stream bytes of layer 0 leave 64 bits");
}

// A tiny container's stream names, as the model derives them from its manifest.
struct TinyStream {
    std::shared_ptr<const Qwen4Container> container;
    // The name lists are held by shared pointers, and sources() hands out their raw addresses. A
    // TinyStream must therefore stay alive while a Sources taken from it is in use.
    std::shared_ptr<std::vector<std::vector<std::string>>> layers =
        std::make_shared<std::vector<std::vector<std::string>>>();
    std::shared_ptr<std::vector<std::string>> finalMixer = std::make_shared<std::vector<std::string>>();

    TinyStream() {
        qwen4testing::TinyContainerOptions options;
        options.seed = 5;
        // The key spells out the seed as text and is not derived from the options, so a change to
        // the options above has to be made in the key too.
        const auto folder = testing_support::cachedTestArtifact(
            {"qwen4-tiny-container", "v1 seed=5 unit"},
            [&](const std::filesystem::path& into) { qwen4testing::writeTinyContainer(into.string(), options); });
        container = Qwen4Container::load(folder.string());
        const auto& manifest = container->manifest();
        for (std::int64_t i = 0; i < container->config().numberOfLayers; ++i) {
            // A list is added before its tensors are filtered, so the index in layers stays equal
            // to the layer number even if nothing matches.
            auto& names = layers->emplace_back();
            for (const auto& tensor : manifest.streamTensors(Qwen4Manifest::layerUnit(i))) {
                // Both conditions must hold: a layer_dense tensor whose name contains
                // .ple_embedding. is left out of the layer's stream names.
                if (tensor.family == "layer_dense" && tensor.name.find(".ple_embedding.") == std::string::npos) {
                    names.push_back(tensor.name);
                }
            }
        }
        for (const auto& tensor : manifest.streamTensors("global00")) {
            if (tensor.family == "final_mixer") finalMixer->push_back(tensor.name);
        }
    }
    // Tile count and stride come from the container itself, and the two false values leave both
    // the layers and the head in the cycle.
    Qwen4StreamCycle::Sources sources() const {
        return {&container->manifest(),
                layers.get(),
                finalMixer.get(),
                container->headTileCount(),
                container->headLayout().tileStride,
                false,
                false};
    }
};

// Builds a new pipeline per call over the shared container, so two streams in one test do not
// share read-ahead room. The default allows 16 MiB ahead within an arena of 64 MiB; passing 0
// leaves no room for reads ahead.
std::shared_ptr<Qwen4WeightReads> tinyReads(const TinyStream& tiny, std::int64_t readAheadBytes = 16 << 20) {
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 64 << 20;
    configuration.readAheadBytes = readAheadBytes;
    configuration.granuleBytes = static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes);
    configuration.queueDepth = 2;
    return std::make_shared<Qwen4WeightReads>(tiny.container, std::make_shared<ReadPipeline>(configuration));
}

std::int64_t layersOf(const TinyStream& tiny) { return static_cast<std::int64_t>(tiny.layers->size()); }

using Pending = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(Qwen4WeightStream, ABoundOfZeroReadsEachItemWhenItIsTaken) {
    const TinyStream tiny;
    const auto reads = tinyReads(tiny);
    Qwen4WeightStream stream(reads, layersOf(tiny));
    // A new stream starts with nothing ahead and windows of one tile, and has no items until
    // headWindows supplies the sources.
    EXPECT_EQ(stream.schedule(), (Qwen4StreamSchedule{0, 1}));
    EXPECT_TRUE(stream.items().empty());
    stream.headWindows(0, 1, tiny.sources());
    // With a bound of 0 there is no report, which differs from a report full of zeros. Callers
    // have to test for a value before reading it.
    EXPECT_FALSE(stream.readAhead().has_value());
    const auto count = static_cast<std::int64_t>(stream.items().size());
    for (std::int64_t i = 0; i < count; ++i) {
        const Qwen4ItemRead read = stream.take(i, 0);
        EXPECT_FALSE(read.empty());
        // The request was made by the take itself and was not one started earlier.
        EXPECT_EQ(read.tickets.front().request().ahead, false);
        EXPECT_TRUE(stream.pending().empty());
    }
    // The position count is one past the last item; with six items, the valid positions are 0 to
    // 5.
    EXPECT_EQ(
        qwen4Message<Qwen4Error::OperatorInput>([&] { (void)stream.take(count, 0); }),
        "stream position " + std::to_string(count) + " is outside the cycle of " + std::to_string(count) + " items");
}

// With room, the items after the one taken are read ahead, the next pass's after the last; each
// read is asked for at its place in its pass.
TEST(Qwen4WeightStream, ReadsAheadWithinTheBoundIntoTheNextPass) {
    const TinyStream tiny;
    const auto reads = tinyReads(tiny);
    Qwen4WeightStream stream(reads, layersOf(tiny));
    stream.headWindows(64ull << 20, 1, tiny.sources());
    const auto count = static_cast<std::int64_t>(stream.items().size());
    ASSERT_GE(count, 4);
    const Qwen4ItemRead first = stream.take(0, 0);
    // The first argument of layerDense follows the pass: it is 0 here and 1 for the take of pass 1
    // below.
    EXPECT_EQ(first.tickets.front().request().priority, Qwen4ReadPriority::layerDense(0, 0));
    Pending expected;
    // Pending entries are pairs of position and pass, listed in the order they will be taken.
    for (std::int64_t i = 1; i < count; ++i) expected.emplace_back(i, 0);
    EXPECT_EQ(stream.pending(), expected);
    for (std::int64_t i = 1; i < count; ++i) (void)stream.take(i, 0);
    // After the head's last window, the next pass's items are ahead.
    expected.clear();
    // The last item of pass 1 is left out, so at most count - 1 items are ahead. With six items,
    // positions 0 to 4 of pass 1 are pending, five in number, just as positions 1 to 5 were after
    // the first take.
    for (std::int64_t i = 0; i + 1 < count; ++i) expected.emplace_back(i, 1);
    EXPECT_EQ(stream.pending(), expected);
    const Qwen4ItemRead next = stream.take(0, 1);
    EXPECT_EQ(next.tickets.front().request().priority, Qwen4ReadPriority::layerDense(1, 0));
    // This read was already pending when it was taken, unlike the very first take, which had
    // nothing ahead of it.
    EXPECT_TRUE(next.tickets.front().request().ahead);
    const auto report = *stream.readAhead();
    EXPECT_EQ(report.cycleItems, count);
    EXPECT_EQ(report.cycleBytes, stream.cycle().bytes());
    // Pass 0 read count items, and count - 1 of pass 1 were ahead before the last take: 11 for six
    // items. It is a lower bound because that take makes room for one more read.
    EXPECT_GE(report.itemsRead, 2 * count - 1);
    EXPECT_LE(report.peakAheadBytes, report.boundBytes);
}

// A bound below the next item, or a pipeline whose read-ahead term holds less than its reads,
// reads nothing ahead.
TEST(Qwen4WeightStream, NothingIsReadAheadBeyondEitherBound) {
    const TinyStream tiny;
    {
        // Here the stream's own bound is the limit: one byte is too little for the next item,
        // though the pipeline has room.
        Qwen4WeightStream stream(tinyReads(tiny), layersOf(tiny));
        stream.headWindows(1, 1, tiny.sources());
        (void)stream.take(0, 0);
        EXPECT_TRUE(stream.pending().empty());
    }
    {
        // Here the limits are swapped: the stream allows 64 MiB, but the pipeline's read-ahead
        // term is 0.
        Qwen4WeightStream stream(tinyReads(tiny, 0), layersOf(tiny));
        stream.headWindows(64ull << 20, 1, tiny.sources());
        (void)stream.take(0, 0);
        EXPECT_TRUE(stream.pending().empty());
    }
}

// A take out of turn lets what was read ahead go and starts afresh from the position asked for.
TEST(Qwen4WeightStream, ATakeOutOfTurnStartsAfresh) {
    const TinyStream tiny;
    const auto reads = tinyReads(tiny);
    Qwen4WeightStream stream(reads, layersOf(tiny));
    stream.headWindows(64ull << 20, 1, tiny.sources());
    const auto count = static_cast<std::int64_t>(stream.items().size());
    (void)stream.take(0, 0);
    // After (0, 0) the stream expects (1, 0), so asking for (0, 0) again is out of turn and needs
    // a fresh read.
    const Qwen4ItemRead again = stream.take(0, 0);
    EXPECT_FALSE(again.tickets.front().request().ahead);
    Pending expected;
    for (std::int64_t i = 1; i < count; ++i) expected.emplace_back(i, 0);
    // Reading ahead resumes behind the new position, giving the same pending list as a first take
    // would.
    EXPECT_EQ(stream.pending(), expected);
    stream.drop();
    EXPECT_TRUE(stream.pending().empty());
}

// Two streams over the same container, one reading on demand and one ahead, must deliver identical
// bytes. Separate pipelines keep one's reads from affecting the other's.
TEST(Qwen4WeightStream, ReadAheadGivesTheSameBytesAsReadsWhenTaken) {
    const TinyStream tiny;
    Qwen4WeightStream direct(tinyReads(tiny), layersOf(tiny));
    direct.headWindows(0, 1, tiny.sources());
    Qwen4WeightStream ahead(tinyReads(tiny), layersOf(tiny));
    ahead.headWindows(64ull << 20, 1, tiny.sources());
    ASSERT_EQ(ahead.items(), direct.items());
    // The second pass covers items that were requested before the first pass had ended.
    for (std::int64_t pass = 0; pass < 2; ++pass) {
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(ahead.items().size()); ++i) {
            // Positions below firstHeadItem are layers and the final mixer, which come as named
            // arrays; the rest are head windows and need the other accessor.
            if (i < ahead.firstHeadItem()) {
                const Qwen4NamedArrays arraysA = ahead.arrays(i, pass), arraysD = direct.arrays(i, pass);
                ASSERT_EQ(arraysA.size(), arraysD.size());
                // Equal sizes, together with at() throwing on an absent name, show that both sides
                // hold the same names.
                for (const auto& [name, array] : arraysA) {
                    tensor::array a = array, d = arraysD.at(name);
                    a.eval();
                    d.eval();
                    // This must stop the test on a mismatch, since memcmp below uses the size of
                    // one side for both.
                    ASSERT_EQ(a.nbytes(), d.nbytes()) << name;
                    EXPECT_EQ(std::memcmp(a.data<std::uint8_t>(), d.data<std::uint8_t>(), a.nbytes()), 0) << name;
                }
            } else {
                const std::vector<AffineWeights> a = ahead.headWindow(i, pass), d = direct.headWindow(i, pass);
                // The schedule sets windows of one tile, so one set of weights is expected.
                ASSERT_EQ(a.size(), 1u);
                tensor::array pa = a.front().packed(), pd = d.front().packed();
                pa.eval();
                pd.eval();
                EXPECT_EQ(std::memcmp(pa.data<std::uint8_t>(), pd.data<std::uint8_t>(), pa.nbytes()), 0);
            }
        }
    }
    EXPECT_GT(ahead.readAhead()->readSeconds, 0.0);
}

TEST(Qwen4WeightStream, ARefusedScheduleChangesNothing) {
    const TinyStream tiny;
    Qwen4WeightStream stream(tinyReads(tiny), layersOf(tiny));
    stream.headWindows(1 << 20, 1, tiny.sources());
    (void)stream.take(0, 0);
    const Pending pending = stream.pending();
    // The byte bound of 5 would be acceptable and the window of 0 tiles is not. Neither may be
    // applied, so the bound stays at 1048576 and the reads already pending are kept.
    EXPECT_THROW(stream.headWindows(5, 0, tiny.sources()), Qwen4Error);
    EXPECT_EQ(stream.schedule(), (Qwen4StreamSchedule{1 << 20, 1}));
    EXPECT_EQ(stream.pending(), pending);
    // Comes last because a released stream refuses further takes, as the next check shows.
    stream.release();
    EXPECT_TRUE(stream.pending().empty());
    EXPECT_EQ(qwen4Message<Qwen4Error::OperatorInput>([&] { (void)stream.take(0, 0); }),
              "the weight stream's pipeline was let go");
}

TEST(Qwen4StreamJSON, ScheduleRoundTripsAndRefusesBadValues) {
    // 2 to the power 40 needs more than 32 bits, so the round trip would expose a narrowing of the
    // byte count.
    const Qwen4StreamSchedule schedule{1ull << 40, 4};
    const nlohmann::json json = schedule;
    EXPECT_EQ(json, nlohmann::json::parse(R"({"readAheadBytes": 1099511627776, "headWindowTiles": 4})"));
    EXPECT_EQ(json.get<Qwen4StreamSchedule>(), schedule);
    // In turn: a missing bound, a negative bound, a missing window, a fractional window, a window
    // of 2^63, which is one above the largest signed 64-bit value, and an array in place of an
    // object.
    for (const char* text : {R"({"headWindowTiles": 4})", R"({"readAheadBytes": -1, "headWindowTiles": 4})",
                             R"({"readAheadBytes": 0})", R"({"readAheadBytes": 0, "headWindowTiles": 1.5})",
                             R"({"readAheadBytes": 0, "headWindowTiles": 9223372036854775808})", "[]"}) {
        EXPECT_THROW((void)nlohmann::json::parse(text).get<Qwen4StreamSchedule>(), StrictReadError) << text;
    }
}

TEST(Qwen4StreamJSON, ReadAheadReportKeepsItsKeyOrder) {
    const Qwen4StreamReadAhead report{100, 60, 5, 400, 12, 0.5, 0.25};
    // ordered_json keeps the order in which keys are inserted, while plain json sorts them, so the
    // order can be checked only through this type.
    const nlohmann::ordered_json json = report;
    EXPECT_EQ(json.dump(), R"({"boundBytes":100,"peakAheadBytes":60,"cycleItems":5,"cycleBytes":400,"itemsRead":12,)"
                           R"("readSeconds":0.5,"waitSeconds":0.25})");
    // Plain json has sorted the keys here, which shows that reading does not depend on their
    // order.
    EXPECT_EQ(nlohmann::json(report).get<Qwen4StreamReadAhead>(), report);
    nlohmann::json missing = report;
    missing.erase("waitSeconds");
    EXPECT_THROW((void)missing.get<Qwen4StreamReadAhead>(), StrictReadError);
    nlohmann::json fractional = report;
    // A count must be whole: 1.5 is refused and not cut to 1.
    fractional["itemsRead"] = 1.5;
    EXPECT_THROW((void)fractional.get<Qwen4StreamReadAhead>(), StrictReadError);
}

}  // namespace
}  // namespace corvane
