// The stream cycle from the name lists, the manifest and the head, the weight stream's schedules
// (no reader at a bound of 0 or an empty cycle, a refused schedule changing nothing), the
// container read through the reader against reads on the calling thread, and the JSON forms.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/stream/Qwen4WeightStream.hpp"
#include "qwen4/stream/tests/FakeStreamRead.hpp"

namespace corvane {
namespace {

using namespace qwen4streamtest;
using Layer = Qwen4StreamItems::Layer;
using HeadWindow = Qwen4StreamItems::HeadWindow;
using FinalMixer = Qwen4StreamItems::FinalMixer;

template <typename Case>
std::string qwen4Message(const std::function<void()>& call) {
    try {
        call();
    } catch (const Qwen4Error& error) {
        const auto* found = std::get_if<Case>(&error.errorCase());
        return found ? found->message : std::string("other case: ") + error.what();
    }
    return "no error";
}

// A manifest listing a few stream tensors of two layers and the final mixer.
struct SmallModel {
    Qwen4Manifest manifest;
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
    Qwen4StreamCycle::Sources sources(std::int64_t tiles = 10, bool pinsLayers = false, bool pinsHead = false) const {
        return {&manifest, &layers, &finalMixer, tiles, 1000, pinsLayers, pinsHead};
    }
};

TEST(Qwen4StreamCycle, LayersThenTheFinalMixerThenHeadWindows) {
    const SmallModel m;
    const auto cycle = Qwen4StreamCycle::build(m.sources(), 4);
    EXPECT_EQ(cycle.items, (std::vector<Qwen4StreamItem>{Layer{0}, Layer{1}, FinalMixer{}, HeadWindow{0, 4},
                                                         HeadWindow{4, 4}, HeadWindow{8, 2}}));
    EXPECT_EQ(cycle.itemBytes, (std::vector<std::int64_t>{120, 7, 7, 4000, 4000, 2000}));
    EXPECT_EQ(cycle.firstHeadItem, 3);
    EXPECT_EQ(cycle.bytes(), 10134u);
    EXPECT_EQ(describe(cycle.items[4]), "head tiles 4 ..< 8");
}

struct PinCase {
    const char* name;
    bool pinsLayers, pinsHead;
    std::vector<Qwen4StreamItem> items;
    std::int64_t firstHeadItem;
};

class Qwen4StreamCyclePins : public ::testing::TestWithParam<PinCase> {};

TEST_P(Qwen4StreamCyclePins, PinnedPartsAreNotInTheCycle) {
    const auto& c = GetParam();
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
    m.layers[1].push_back("missing");
    EXPECT_EQ(qwen4Message<Qwen4Error::Artifact>([&] { Qwen4StreamCycle::build(m.sources(), 1); }),
              "the manifest has no tensor missing");
    SmallModel huge;
    huge.manifest.tensors.at("a").bytes = INT64_MAX;
    EXPECT_EQ(qwen4Message<Qwen4Error::Artifact>([&] { Qwen4StreamCycle::build(huge.sources(), 1); }),
              "the stream bytes of layer 0 leave 64 bits");
}

TEST(Qwen4WeightStream, ABoundOfZeroReadsEachItemOnTheCallingThread) {
    const SmallModel m;
    auto fake = std::make_shared<FakeStreamRead>();
    std::vector<std::thread::id> threads;
    fake->during = [&](std::int64_t) { threads.push_back(std::this_thread::get_id()); };
    Qwen4WeightStream stream([read = fake->read()](const Qwen4StreamItem&) { return read(Layer{0}); });
    EXPECT_EQ(stream.schedule(), (Qwen4StreamSchedule{0, 1}));
    EXPECT_TRUE(stream.items().empty());
    stream.headWindows(0, 4, m.sources());
    EXPECT_EQ(stream.reader(), nullptr);
    EXPECT_FALSE(stream.readAhead().has_value());
    for (std::int64_t i = 0; i < 6; ++i) (void)stream.item(i);
    EXPECT_EQ(threads, std::vector<std::thread::id>(6, std::this_thread::get_id()));
    EXPECT_EQ(qwen4Message<Qwen4Error::OperatorInput>([&] { (void)stream.item(6); }),
              "stream position 6 is outside the cycle of 6 items");
}

TEST(Qwen4WeightStream, AnEmptyCycleMakesNoReaderAndARefusedScheduleChangesNothing) {
    const SmallModel m;
    auto fake = std::make_shared<FakeStreamRead>();
    Qwen4WeightStream stream(fake->read());
    stream.headWindows(1000, 2, m.sources(3, true, true));
    EXPECT_EQ(stream.reader(), nullptr);
    EXPECT_EQ(stream.schedule(), (Qwen4StreamSchedule{1000, 2}));

    stream.headWindows(1 << 20, 4, m.sources(10, false, true));
    const Qwen4StreamReader* reader = stream.reader();
    ASSERT_NE(reader, nullptr);
    EXPECT_THROW(stream.headWindows(5, 0, m.sources()), Qwen4Error);
    EXPECT_EQ(stream.reader(), reader);
    EXPECT_EQ(stream.schedule(), (Qwen4StreamSchedule{1 << 20, 4}));
    EXPECT_EQ(stream.items().size(), 3u);

    (void)stream.item(0);
    stream.headWindows(1 << 20, 4, m.sources(10, false, true));  // a new reader, unstarted, counters zero
    ASSERT_NE(stream.reader(), nullptr);
    EXPECT_FALSE(stream.reader()->status().started);
    EXPECT_EQ(stream.readAhead()->itemsRead, 0);
}

// A tiny container's stream names, as the model derives them from its manifest.
struct TinyStream {
    std::shared_ptr<const Qwen4Container> container;
    std::shared_ptr<std::vector<std::vector<std::string>>> layers =
        std::make_shared<std::vector<std::vector<std::string>>>();
    std::shared_ptr<std::vector<std::string>> finalMixer = std::make_shared<std::vector<std::string>>();

    TinyStream() {
        qwen4testing::TinyContainerOptions options;
        options.seed = 5;
        const auto folder = testing_support::cachedTestArtifact(
            {"qwen4-tiny-container", "v1 seed=5 unit"},
            [&](const std::filesystem::path& into) { qwen4testing::writeTinyContainer(into.string(), options); });
        container = Qwen4Container::load(folder.string());
        const auto& manifest = container->manifest();
        for (std::int64_t i = 0; i < container->config().numberOfLayers; ++i) {
            auto& names = layers->emplace_back();
            for (const auto& tensor : manifest.streamTensors(Qwen4Manifest::layerUnit(i))) {
                if (tensor.family == "layer_dense" && tensor.name.find(".ple_embedding.") == std::string::npos) {
                    names.push_back(tensor.name);
                }
            }
        }
        for (const auto& tensor : manifest.streamTensors("global00")) {
            if (tensor.family == "final_mixer") finalMixer->push_back(tensor.name);
        }
    }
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

TEST(Qwen4WeightStream, TheContainerReadThroughTheReaderMatchesReadsOnTheCallingThread) {
    const TinyStream tiny;
    ASSERT_GE(tiny.container->headTileCount(), 2);
    Qwen4WeightStream direct(qwen4ContainerStreamRead(tiny.container, tiny.layers, tiny.finalMixer));
    direct.headWindows(0, 1, tiny.sources());
    Qwen4WeightStream ahead(qwen4ContainerStreamRead(tiny.container, tiny.layers, tiny.finalMixer));
    ahead.headWindows(64ull << 20, 1, tiny.sources());
    ASSERT_EQ(ahead.items(), direct.items());
    for (int pass = 0; pass < 2; ++pass) {
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(ahead.items().size()); ++i) {
            const auto a = ahead.item(i), d = direct.item(i);
            EXPECT_EQ(a->byteCount(), d->byteCount()) << describe(ahead.items()[static_cast<std::size_t>(i)]);
            if (i < ahead.firstHeadItem()) {
                const auto arraysA = tiny.container->arrays(*a), arraysD = tiny.container->arrays(*d);
                ASSERT_EQ(arraysA.size(), arraysD.size());
                for (const auto& [name, array] : arraysA) {
                    const auto& other = arraysD.at(name);
                    ASSERT_EQ(array.nbytes(), other.nbytes()) << name;
                    EXPECT_EQ(std::memcmp(array.data<std::uint8_t>(), other.data<std::uint8_t>(), array.nbytes()), 0)
                        << name;
                }
            } else {
                EXPECT_EQ(tiny.container->headWindow(*a).size(), 1u);
                EXPECT_EQ(a->headWindow(), d->headWindow());
            }
        }
    }
    const auto report = *ahead.readAhead();
    EXPECT_EQ(report.cycleItems, static_cast<std::int64_t>(ahead.items().size()));
    EXPECT_EQ(report.cycleBytes, ahead.cycle().bytes());
    EXPECT_GE(report.itemsRead, 2 * report.cycleItems);
}

TEST(Qwen4StreamJSON, ScheduleRoundTripsAndRefusesBadValues) {
    const Qwen4StreamSchedule schedule{1ull << 40, 4};
    const nlohmann::json json = schedule;
    EXPECT_EQ(json, nlohmann::json::parse(R"({"readAheadBytes": 1099511627776, "headWindowTiles": 4})"));
    EXPECT_EQ(json.get<Qwen4StreamSchedule>(), schedule);
    for (const char* text : {R"({"headWindowTiles": 4})", R"({"readAheadBytes": -1, "headWindowTiles": 4})",
                             R"({"readAheadBytes": 0})", R"({"readAheadBytes": 0, "headWindowTiles": 1.5})",
                             R"({"readAheadBytes": 0, "headWindowTiles": 9223372036854775808})", "[]"}) {
        EXPECT_THROW((void)nlohmann::json::parse(text).get<Qwen4StreamSchedule>(), StrictReadError) << text;
    }
}

TEST(Qwen4StreamJSON, ReadAheadReportKeepsItsKeyOrder) {
    const Qwen4StreamReadAhead report{100, 60, 5, 400, 12, 0.5, 0.25};
    const nlohmann::ordered_json json = report;
    EXPECT_EQ(json.dump(), R"({"boundBytes":100,"peakAheadBytes":60,"cycleItems":5,"cycleBytes":400,"itemsRead":12,)"
                           R"("readSeconds":0.5,"waitSeconds":0.25})");
    EXPECT_EQ(nlohmann::json(report).get<Qwen4StreamReadAhead>(), report);
    nlohmann::json missing = report;
    missing.erase("waitSeconds");
    EXPECT_THROW((void)missing.get<Qwen4StreamReadAhead>(), StrictReadError);
    nlohmann::json fractional = report;
    fractional["itemsRead"] = 1.5;
    EXPECT_THROW((void)fractional.get<Qwen4StreamReadAhead>(), StrictReadError);
}

}  // namespace
}  // namespace corvane
