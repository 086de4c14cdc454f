// Opening a layer's expert unit (edge cases with their exact messages) and the routed-expert compute's
// refusals and shapes over a backend that records its calls.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4RoutedExperts.hpp"
#include "deepseek-v4/artifacts/testing/DeepSeekV4RoutedExpertsOverBackend.hpp"
#include "deepseek-v4/artifacts/testing/LayerUnitFixture.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/artifacts/testing/V4UnitFileOpening.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing_v4;

// Returns the bare message only for the experts case. Another DeepSeekV4Error gets the "<case> "
// mark, so a right text under the wrong case still fails the comparison; exceptions of other types
// pass through.
std::string expertsMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        if (!std::holds_alternative<DeepSeekV4Error::Experts>(error.errorCase())) return "<case> " + error.message();
        return error.message();
    }
    return "<no error>";
}

// The members initialize in the order they are declared: the manifest is read from folder and the
// geometry is taken from the manifest, so they must keep this order. Every test gets its own copy
// of the manifest and may change it freely.
struct ExpertUnitCase : ::testing::Test {
    fs::path folder = repackedArtifact() / "layers01";
    json manifest = readManifest(folder);
    DeepSeekV4ExpertGeometry geometry = geometryOf(manifest);
    int opens = 0;

    static DeepSeekV4ExpertGeometry geometryOf(const json& m) {
        // manifestEntry takes a mutable reference, hence the cast; looking up keys that exist
        // leaves the manifest unchanged. The w1 matrix maps hidden to intermediate, so its columns
        // give the hidden size and its rows the intermediate size.
        const json& w1 = manifestEntry(const_cast<json&>(m), "layers01-w1.mxfp4tile");
        return DeepSeekV4ExpertGeometry::make(w1["cols"], w1["rows"], w1["count"]);
    }
    // Opens the unit from the manifest held in memory, as the test has changed it, while the
    // containers come from `at` or the shared folder. The geometry stays the one read at setup, so
    // changes to the manifest's sizes are measured against it.
    std::string open(const std::string& id = "layers01", const std::optional<fs::path>& at = std::nullopt) {
        ModelFileAccess access = ModelFileAccess::defaultAccess();
        const ModelFileAccess::Opener inner = access.opener;
        // The original opener is captured by value because access.opener is being replaced;
        // calling access.opener from inside would call this wrapper again.
        access.opener = [this, inner](const std::string& path) {
            ++opens;
            return inner(path);
        };
        return expertsMessage([&] {
            (void)DeepSeekV4ExpertUnit::open(manifest.dump(), id, (at ? *at : folder).string(), access, geometry,
                                             std::nullopt, std::nullopt);
        });
    }
};

TEST_F(ExpertUnitCase, OpensAndNamesItsContainers) {
    const auto unit = testing_v4::openExpertUnitFile((folder / "manifest.json").string(), geometry, "corvane/v4-tiny");
    EXPECT_EQ(unit->unitID(), "layers01");
    EXPECT_EQ(unit->layer(), 1);
    ASSERT_EQ(unit->containers()->entries().size(), 3u);
    // A container's key is the layer number, a dot and the projection, so w2 of layers01 is
    // "1.w2". It maps back from intermediate to hidden, which swaps its rows and columns compared
    // with w1.
    const auto& w2 = unit->containers()->entries().at("1.w2");
    EXPECT_EQ(w2.rowsPerExpert(), geometry.hiddenSize);
    EXPECT_EQ(w2.inFeatures(), geometry.intermediateSize);
    EXPECT_EQ(w2.path(), (folder / "layers01-w2.mxfp4tile").string());
    EXPECT_EQ(opens, 0);
}

TEST_F(ExpertUnitCase, Refusals) {
    // id is the unit name the caller expects. A case that renames the unit sets it to the same
    // name, so that the mismatch between the two does not hide the check being tested.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string expected;
        std::string id = "layers01";
    };
    const std::string w1 = "layers01-w1.mxfp4tile";
    // The ".." row passes equal names and still expects "does not match", the message that also
    // covers an unusable id. The w1 rows show that a container is found by name and kind together:
    // the same record marked as a blob counts as missing.
    const std::vector<Case> cases{
        {"order repeats an id",
         [](json& m) {
             // Four entries, all in range, but 2 appears twice and 3 is missing, so a check of
             // length and range alone would accept it.
             m["expert_order"] = {0, 2, 2, 1};
         },
         "expert_order must list every id in 0..<4 exactly once"},
        {"order too long",
         [](json& m) {
             // Every id from 0 to 3 is there; only the fifth entry, a second 0, is too many.
             m["expert_order"] = {0, 1, 2, 3, 0};
         },
         "expert_order must list every id in 0..<4 exactly once"},
        {"order out of range",
         [](json& m) {
             // Four different ids, but 4 lies outside 0..<4 and 0 is missing.
             m["expert_order"] = {1, 2, 3, 4};
         },
         "expert_order must list every id in 0..<4 exactly once"},
        {"no order", [](json& m) { m.erase("expert_order"); }, "manifest.json could not be decoded: "},
        {"a file without kind", [](json& m) { m["files"][0].erase("kind"); }, "manifest.json could not be decoded: "},
        {"unit differs", [](json& m) { m["unit"] = "layers02"; }, "manifest unit 'layers02' does not match 'layers01'"},
        {"layers alone", [](json& m) { m["unit"] = "layers"; }, "unit 'layers' is not a layersNN model layer",
         "layers"},
        {"digit and letter", [](json& m) { m["unit"] = "layers1a"; }, "unit 'layers1a' is not a layersNN model layer",
         "layers1a"},
        {"unsafe id", [](json& m) { m["unit"] = ".."; }, "manifest unit '..' does not match '..'", ".."},
        {"empty source", [](json& m) { m["source_revision"] = ""; },
         "manifest source repository and revision must be non-empty"},
        {"repeated file name", [&](json& m) { m["files"].push_back(m["files"][0]); },
         "manifest contains an unsafe or repeated file name '" +
             json(readManifest(folder))["files"][0]["name"].get<std::string>() + "'"},
        {"no files", [](json& m) { m["files"] = json::array(); }, "manifest has no expert container '" + w1 + "'"},
        {"w1 as a blob", [&](json& m) { manifestEntry(m, w1)["kind"] = "blob"; },
         "manifest has no expert container '" + w1 + "'"},
        {"no element_bits", [&](json& m) { manifestEntry(m, w1).erase("element_bits"); },
         w1 + " omits its container geometry"},
        {"bytes differ from the file",
         [&](json& m) { manifestEntry(m, w1)["bytes"] = manifestEntry(m, w1)["bytes"].get<std::uint64_t>() + 1; },
         w1 + " byte length disagrees with its header or manifest"},
        {"record rows differ", [&](json& m) { manifestEntry(m, w1)["rows"] = 128; },
         w1 + " is not the expected checkpoint-derived MXFP4 " + std::to_string(geometry.intermediateSize) + "x" +
             std::to_string(geometry.hiddenSize) + " expert stack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's change is undone by reading the manifest again; without this the
        // faults would pile up and the earliest check would answer for all later cases.
        manifest = readManifest(folder);
        c.change(manifest);
        opens = 0;
        const std::string got = open(c.id);
        if (c.expected.ends_with("decoded: ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
        // A record without its geometry must be refused from the manifest alone, before any
        // container file is opened. The counter was set to 0 for this case, so it shows just this
        // call.
        if (std::string(c.name) == "no element_bits") {
            EXPECT_EQ(opens, 0);
        }
    }
}

TEST_F(ExpertUnitCase, LeadingZerosAndFileDamage) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    const fs::path copy = fs::temp_directory_path() / ("v4-expert-damage-" + std::to_string(::getpid()));
    damagedCopy(copy, {"layers01/layers01-w2.mxfp4tile", "layers01/layers01-w3.mxfp4tile"});
    const fs::path unit = copy / "layers01";
    // The manifest and the container's header keep the old length, so the file is one byte longer
    // than both say.
    growFile(unit / "layers01-w3.mxfp4tile", 1);
    EXPECT_EQ(open("layers01", unit), "layers01-w3.mxfp4tile byte length disagrees with its header or manifest");
    // A down container holding the gate's shape.
    fs::remove(unit / "layers01-w2.mxfp4tile");
    fs::copy_file(folder / "layers01-w1.mxfp4tile", unit / "layers01-w2.mxfp4tile");
    manifest = readManifest(folder);
    // The record is copied from w1 along with the file, so length, header and manifest agree with
    // each other and only the shape is wrong for w2. The grown w3 is still in place, so the
    // expected message also needs w2 to be checked before it.
    json w2 = manifestEntry(manifest, "layers01-w1.mxfp4tile");
    w2["name"] = "layers01-w2.mxfp4tile";
    manifestEntry(manifest, "layers01-w2.mxfp4tile") = w2;
    EXPECT_EQ(open("layers01", unit), "layers01-w2.mxfp4tile is not the expected checkpoint-derived MXFP4 " +
                                          std::to_string(geometry.hiddenSize) + "x" +
                                          std::to_string(geometry.intermediateSize) + " expert stack");
    fs::remove_all(copy);

    // "layers001" also reads as layer 1. The expert unit accepts this spelling as long as the
    // unit, the expected id and the container names all use it, whereas the index decoder refuses
    // it as a main layer.
    manifest = readManifest(folder);
    manifest["unit"] = "layers001";
    for (json& entry : manifest["files"]) {
        std::string name = entry["name"];
        // The prefix "layers01-" has 9 characters, so substr(9) keeps the rest:
        // "layers01-w1.mxfp4tile" becomes "layers001-w1.mxfp4tile".
        if (name.starts_with("layers01-")) entry["name"] = "layers001-" + name.substr(9);
    }
    const fs::path renamed = fs::temp_directory_path() / ("v4-expert-007-" + std::to_string(::getpid()));
    fs::create_directories(renamed);
    for (const char* p : {"w1", "w2", "w3"}) {
        fs::create_symlink(folder / ("layers01-" + std::string(p) + ".mxfp4tile"),
                           renamed / ("layers001-" + std::string(p) + ".mxfp4tile"));
    }
    EXPECT_EQ(open("layers001", renamed), "<no error>");
    // remove_all deletes the symbolic links themselves and does not follow them, so the shared
    // containers stay.
    fs::remove_all(renamed);
}

TEST(ExpertUnitContainers, ASyntheticStackWithoutDigestsIsRefused) {
    // The fixture's expert container: MXFP4 512x1024, three tiles, synthetic content, no digests.
    LayerUnitFixture fixture;
    json manifest = fixture.manifest;
    // One container serves as all three projections; only its file name and its record's name
    // differ. Entry 1 of the fixture's files is that container's record, copied before push_back
    // can move the array's elements.
    for (const char* p : {"w1", "w2", "w3"}) {
        std::filesystem::copy_file(fixture.folder() / "experts.w1.tiles",
                                   fixture.folder() / ("layers03-" + std::string(p) + ".mxfp4tile"));
        json entry = manifest["files"][1];
        entry["name"] = "layers03-" + std::string(p) + ".mxfp4tile";
        manifest["files"].push_back(entry);
    }
    manifest["expert_order"] = {0, 1, 2};
    // Hidden 1024, intermediate 512 and 3 experts fit the container's 512x1024 and three tiles,
    // and the order lists 0 to 2. The shape therefore cannot be the reason for the refusal,
    // although the message names it.
    const auto geometry = DeepSeekV4ExpertGeometry::make(1024, 512, 3);
    EXPECT_EQ(expertsMessage([&] {
                  (void)DeepSeekV4ExpertUnit::open(manifest.dump(), "layers03", fixture.folder().string(),
                                                   ModelFileAccess::defaultAccess(), geometry, std::nullopt,
                                                   std::nullopt);
              }),
              "layers03-w1.mxfp4tile is not the expected checkpoint-derived MXFP4 512x1024 expert stack");
}

TEST(DeepSeekV4ExpertGeometry, RefusesNonPositiveDimensions) {
    // Zero in the first place and a negative number in the last get the same message, so neither
    // the position nor the kind of bad value matters.
    EXPECT_EQ(expertsMessage([] { (void)DeepSeekV4ExpertGeometry::make(0, 1, 1); }),
              "hidden, intermediate, and expert dimensions must be positive");
    EXPECT_EQ(expertsMessage([] { (void)DeepSeekV4ExpertGeometry::make(1, 1, -1); }),
              "hidden, intermediate, and expert dimensions must be positive");
}

// Returns arrays of chosen shapes and records each call.
class RecordingBackend : public RoutedExpertBackend {
public:
    std::vector<std::string> calls;
    // The two sizes differ so that a mix-up of hidden and intermediate shows in a result's shape.
    std::int64_t intermediate = 3;
    std::int64_t hidden = 4;
    // When set, replaces the shape of the w2 result, to test how a wrong backend output is
    // handled.
    std::optional<tensor::Shape> downShape;

    // The row count comes from the input and the route count from the first row of the selection,
    // which must therefore not be empty. w1 and w3 give 2 everywhere and w2 gives 1, so expected
    // values can be worked out by hand.
    tensor::array runProjection(const tensor::array& input, std::int64_t, ExpertProjection projection,
                                const ExpertSelection& selection) override {
        calls.push_back(std::string(text(projection)));
        const auto rows = static_cast<std::int32_t>(input.shape(0));
        const auto routes = static_cast<std::int32_t>(selection.front().size());
        // The down step arrives with one row per token and route: two tokens with two routes give
        // four rows of one id each, so the default result is [4, 1, 4].
        if (projection == ExpertProjection::w2) {
            return tensor::ones(downShape.value_or(tensor::Shape{rows, routes, static_cast<std::int32_t>(hidden)}),
                                tensor::float32);
        }
        return tensor::full({rows, routes, static_cast<std::int32_t>(intermediate)}, 2.0f, tensor::float32);
    }
    void prefetch(std::int64_t, const std::vector<ExpertProjection>& projections, const ExpertSelection&) override {
        calls.push_back("prefetch" + std::to_string(projections.size()));
    }
};

TEST(RoutedExperts, RefusesBeforeAnyBackendCall) {
    // Two tokens of hidden size 4 with two routes each form a valid call; each case below spoils
    // part of it.
    const tensor::array input = tensor::ones({2, 4}, tensor::float32);
    const tensor::array weights = tensor::ones({2, 2}, tensor::float32);
    const ExpertSelection ids{{0, 1}, {1, 2}};
    struct Case {
        const char* name;
        std::function<void(RecordingBackend&)> call;
        std::string expected;
    };
    // Every ordered comparison with NaN is false, so a plain test for a limit below zero would let
    // it through. Infinity passes such a test as well, which is why both have their own case.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases{
        {"zero tokens",
         [&](RecordingBackend& b) {
             (void)DeepSeekV4RoutedExperts::apply(tensor::ones({0, 4}, tensor::float32), 0, {}, weights, b, 1);
         },
         "input must be a non-empty [tokens, hidden] matrix, got [0, 4]"},
        {"one dimension",
         [&](RecordingBackend& b) {
             (void)DeepSeekV4RoutedExperts::apply(tensor::ones({4}, tensor::float32), 0, ids, weights, b, 1);
         },
         "input must be a non-empty [tokens, hidden] matrix, got [4]"},
        {"unequal rows",
         [&](RecordingBackend& b) {
             (void)DeepSeekV4RoutedExperts::apply(input, 0, {{0, 1}, {1}}, weights, b, 1);
         },
         "expert ids must be a rectangular row per input token"},
        {"row count differs",
         [&](RecordingBackend& b) {
             (void)DeepSeekV4RoutedExperts::apply(input, 0, {{0, 1}}, weights, b, 1);
         },
         "expert ids must be a rectangular row per input token"},
        {"weights shape",
         [&](RecordingBackend& b) {
             (void)DeepSeekV4RoutedExperts::apply(input, 0, ids, tensor::ones({2, 3}, tensor::float32), b, 1);
         },
         "routing weights must be [2, 2], got [2, 3]"},
        {"negative limit",
         [&](RecordingBackend& b) { (void)DeepSeekV4RoutedExperts::apply(input, 0, ids, weights, b, -1); },
         "SwiGLU limit must be finite and nonnegative"},
        {"infinite limit",
         [&](RecordingBackend& b) {
             (void)DeepSeekV4RoutedExperts::apply(input, 0, ids, weights, b, std::numeric_limits<float>::infinity());
         },
         "SwiGLU limit must be finite and nonnegative"},
        {"NaN limit",
         [&](RecordingBackend& b) { (void)DeepSeekV4RoutedExperts::apply(input, 0, ids, weights, b, nan); },
         "SwiGLU limit must be finite and nonnegative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend for each case, so the empty call list below speaks for that case alone. It
        // also rules out a prefetch before the arguments have been checked.
        RecordingBackend backend;
        EXPECT_EQ(expertsMessage([&] { c.call(backend); }), c.expected);
        EXPECT_TRUE(backend.calls.empty());
    }
}

TEST(RoutedExperts, ThreeBackendCallsAndTheSummedShape) {
    RecordingBackend backend;
    const tensor::array out = DeepSeekV4RoutedExperts::apply(tensor::ones({2, 4}, tensor::float32), 5, {{0, 1}, {1, 2}},
                                                             tensor::ones({2, 2}, tensor::float32), backend, 0);
    // w2 has to come last, since its input is computed from the results of w1 and w3. All three
    // projections are announced in one prefetch before the first of them runs.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"prefetch3", "w1", "w3", "w2"}));
    // Four token-route rows go into w2, but the result has one row per token again: 2 tokens by
    // hidden size 4, eight values.
    EXPECT_EQ(deepseekV4::extents(out), (std::vector<std::int64_t>{2, 4}));
    // Each route's down output is 1 and two routes are summed.
    EXPECT_EQ(deepseekV4::hostFloats(out), std::vector<float>(8, 2.0f));
}

TEST(RoutedExperts, LimitClipsGateAndUpAndZeroSwitchesItOff) {
    // gate = up = 2 everywhere; with limit 1 both clip to 1: activated = 1·σ(1)·1·w.
    const auto activatedWith = [](float limit) {
        // Keeps the input of the w2 call, which is the activated value already multiplied by the
        // routing weight, and then answers as the base class does.
        struct Capture : RecordingBackend {
            std::optional<tensor::array> seen;
            tensor::array runProjection(const tensor::array& input, std::int64_t layer, ExpertProjection projection,
                                        const ExpertSelection& selection) override {
                if (projection == ExpertProjection::w2) seen = input;
                return RecordingBackend::runProjection(input, layer, projection, selection);
            }
        } backend;
        (void)DeepSeekV4RoutedExperts::apply(tensor::ones({1, 4}, tensor::float32), 0, {{3}},
                                             tensor::full({1, 1}, 0.5f, tensor::float32), backend, limit);
        // Gate, up and weight are the same everywhere, so the first element stands for the whole
        // input.
        return deepseekV4::hostFloats(*backend.seen).at(0);
    };
    const auto sigmoid = [](double x) { return 1 / (1 + std::exp(-x)); };
    // With limit 1 this is 0.7311 times 0.5, about 0.3655. With limit 0 nothing is clipped and 2
    // times 0.8808 times 2 times 0.5 gives about 1.7616, so the two cannot be confused within the
    // tolerance.
    EXPECT_NEAR(activatedWith(1), 1 * sigmoid(1) * 1 * 0.5, 1e-6);
    EXPECT_NEAR(activatedWith(0), 2 * sigmoid(2) * 2 * 0.5, 1e-6);
    // Negative zero compares equal to zero, so it passes the nonnegative check and switches
    // clipping off in the same way.
    EXPECT_NEAR(activatedWith(-0.0f), 2 * sigmoid(2) * 2 * 0.5, 1e-6);
}

TEST(RoutedExperts, DownOutputOfTheWrongShapeIsRefused) {
    RecordingBackend backend;
    // The first and last dimensions are right, 4 token-routes and hidden size 4; only the middle
    // one is 2 instead of 1. The shape has to be refused before the routes are summed, or the
    // extra values would enter the result.
    backend.downShape = tensor::Shape{4, 2, 4};
    EXPECT_EQ(expertsMessage([&] {
                  (void)DeepSeekV4RoutedExperts::apply(tensor::ones({2, 4}, tensor::float32), 0, {{0, 1}, {1, 2}},
                                                       tensor::ones({2, 2}, tensor::float32), backend, 0);
              }),
              "w2 gather output must be [token-routes, 1, hidden], got [4, 2, 4]");
}

}  // namespace
}  // namespace corvane
