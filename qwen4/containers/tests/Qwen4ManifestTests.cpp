// Decoding, checking and lookups of the container manifest, over the generated tiny container's
// manifest changed one key at a time.
#include <functional>

#include <gtest/gtest.h>

#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/containers/tests/Qwen4ContainerFixture.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;
using qwen4testing::artifactText;
using qwen4testing::configurationText;
using qwen4testing::quantizationText;

// The document is returned by value, so each test edits its own copy and the shared container on
// disk stays as it was.
Json generatedManifest() { return qwen4testing::readJSONFile(qwen4testing::sharedTinyContainer() / "manifest.json"); }

// Built from default tiny options. Unchanged, it must agree with the generated manifest: check()
// has to accept that pair, and the check cases below each depart from it by an edit to the
// manifest.
Qwen4Config generatedConfig() { return Qwen4Config::load(qwen4testing::tinyConfigDocument({}).dump()); }

// Turns the outcome of a call into text, so that one string in a table can stand for acceptance or
// for a refusal. The exception's type is not compared, just its message; something not derived
// from std::exception passes through and fails the test.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    // The case tables spell this text out, so it has to change here and there together.
    return "(accepted)";
}

// These two keys must exist in the generated manifest. The case lambdas reach them with
// operator[], which adds a missing key without complaint, so after a rename a case would edit a
// new half-filled entry instead of a complete one.
const std::string expertFile = "layer00/layer00-gate.tile";
const std::string denseTensor = "model.layers.0.input_layernorm.weight";

struct DecodeCase {
    // Becomes the last part of the test's name through the generator at the end of the table, so
    // it must be unique in the table and made of letters, digits and underscores.
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;  // "(accepted)" when the manifest decodes
};

class Qwen4ManifestDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// The whole message is compared, so the wording of a refusal is part of what is tested: rewording
// one in the decoder means changing its case here.
TEST_P(Qwen4ManifestDecodeTest, RefusesInItsWords) {
    Json manifest = generatedManifest();
    // The edit is made on the parsed document and then dumped, so the decoder sees text again.
    // Number forms survive that trip: 1.0 is dumped as 1.0 and not as 1, which the first case
    // depends on.
    GetParam().change(manifest);
    EXPECT_EQ(refusal([&] { (void)Qwen4Manifest::decode(manifest.dump()); }), GetParam().expected);
}

// Each case starts from the complete manifest, so its edit is the one reason for a refusal. The
// cases come in pairs around a rule where they can: version 1.0 decodes and 1.5 does not, a file
// without sha256 decodes and a tensor without one does not. Where an edit breaks two rules at
// once, the expected text fixes which is checked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4ManifestDecodeTest,
    ::testing::Values(
        DecodeCase{"VersionWrittenAsOnePointZero", [](Json& m) { m["format_version"] = 1.0; }, "(accepted)"},
        DecodeCase{"VersionWithFraction", [](Json& m) { m["format_version"] = 1.5; },
                   configurationText("manifest.format_version is missing or not an integer")},
        DecodeCase{"VersionTrue", [](Json& m) { m["format_version"] = true; },
                   configurationText("manifest.format_version is missing or not an integer")},
        DecodeCase{"VersionTwo", [](Json& m) { m["format_version"] = 2; },
                   artifactText("format qwen4_moe_container version 2 is not qwen4_moe_container version 1")},
        DecodeCase{"NotJSON", [](Json& m) { m = "x"; }, artifactText("manifest.json is not a JSON object")},
        DecodeCase{"UnknownLayout", [](Json& m) { m["source"]["layout"] = "gguf"; },
                   artifactText("source layout 'gguf' is neither mlx-vlm nor mlx-lm")},
        DecodeCase{"NoTieRule", [](Json& m) { m["model"].erase("qsa_tie_rule"); },
                   artifactText("the manifest has no router_arithmetic or qsa_tie_rule; this container was built "
                                "before the builder wrote them and must be rebuilt")},
        DecodeCase{"RouterArithmeticNumber", [](Json& m) { m["model"]["router_arithmetic"] = 5; },
                   configurationText("manifest.model.router_arithmetic is missing or not a string")},
        DecodeCase{"NormBeforeRouterPresence",
                   [](Json& m) {
                       // Two faults at once: an unknown convention and a missing
                       // router_arithmetic. The expected text names the convention, so its value
                       // has to be judged before the presence of the router key, whose absence
                       // would give the message about rebuilding.
                       m["model"]["norm_weight_convention"] = "plain";
                       m["model"].erase("router_arithmetic");
                   },
                   artifactText("norm_weight_convention 'plain' is not known")},
        DecodeCase{"UnknownTieRule", [](Json& m) { m["model"]["qsa_tie_rule"] = "middle"; },
                   artifactText("qsa_tie_rule 'middle' is not known")},
        DecodeCase{"MultipliersNull", [](Json& m) { m["model"]["ngram"]["multipliers"] = nullptr; }, "(accepted)"},
        DecodeCase{"MultipliersWithBoolean",
                   [](Json& m) {
                       // One wrong element refuses the whole list, and true is not taken for the
                       // integer 1.
                       m["model"]["ngram"]["multipliers"] = {1, true};
                   },
                   artifactText("ngram.multipliers is not a list of integers")},
        DecodeCase{"MultipliersWithText", [](Json& m) { m["model"]["ngram"]["multipliers"] = {"1"}; },
                   artifactText("ngram.multipliers is not a list of integers")},
        DecodeCase{"MultiplierBeyondInt64",
                   [](Json& m) { m["model"]["ngram"]["multipliers"] = {9223372036854775808ull}; },
                   artifactText("ngram.multipliers is not a list of integers")},
        DecodeCase{"MultiplierWithAFraction",
                   [](Json& m) {
                       // The rule is about the value and not its spelling: 1.5 is refused here,
                       // while 2e3, which parses as the float 2000.0, is accepted in a later case.
                       // The case before this one marks the upper end: 9223372036854775808 is
                       // 2^63, one more than a signed 64-bit integer holds.
                       m["model"]["ngram"]["multipliers"] = {3, 1.5};
                   },
                   artifactText("ngram.multipliers is not a list of integers")},
        DecodeCase{"MultipliersNotAList", [](Json& m) { m["model"]["ngram"]["multipliers"] = 7; },
                   artifactText("ngram.multipliers is not a list of integers")},
        DecodeCase{"MultiplierWrittenAsAWholeFloat",
                   [](Json& m) { m["model"]["ngram"]["multipliers"] = Json::parse("[3, 2e3]"); }, "(accepted)"},
        DecodeCase{"NegativeTableRows", [](Json& m) { m["model"]["ngram"]["table_rows"] = -1; },
                   artifactText("ngram.table_rows is negative")},
        DecodeCase{"NegativeHeadOffset", [](Json& m) { m["model"]["ngram"]["head_offsets"][0] = -1; },
                   artifactText("ngram.head_offsets holds a negative value")},
        DecodeCase{"CensusNotObject", [](Json& m) { m["census"]["head"] = 3; },
                   artifactText("census.head is not an object")},
        DecodeCase{"NegativeContainerBytes", [](Json& m) { m["container_bytes"] = -5; },
                   artifactText("manifest.container_bytes is negative")},
        DecodeCase{"FileOfZeroBytes", [](Json& m) { m["files"][expertFile]["bytes"] = 0; },
                   configurationText("files." + expertFile + ".bytes must be positive, got 0")},
        DecodeCase{"TilesWithoutStride", [](Json& m) { m["files"][expertFile].erase("tile_stride"); },
                   configurationText("files." + expertFile + ".tile_stride is missing or not an integer")},
        DecodeCase{"OtherKindNeedsNoTileKeys",
                   [](Json& m) {
                       // This entry has no tile_stride and decodes, while the expert file without
                       // one is refused above. The tile keys are therefore demanded by the entry's
                       // kind, not of every file.
                       m["files"]["notes.txt"] = Json{{"kind", "text"}, {"unit", "global00"}, {"bytes", 3}};
                   },
                   "(accepted)"},
        DecodeCase{"FileWithoutDigest", [](Json& m) { m["files"][expertFile].erase("sha256"); }, "(accepted)"},
        DecodeCase{"FileEscapingTheFolder",
                   [](Json& m) {
                       // Kind, unit and size are all well formed, so the path alone can be the
                       // reason. The odd-looking expected text is the prefix "files." followed by
                       // the key "../x".
                       m["files"]["../x"] = Json{{"kind", "stream"}, {"unit", "u"}, {"bytes", 3}};
                   },
                   artifactText("files.../x is not a canonical relative path")},
        DecodeCase{"AbsoluteFile",
                   [](Json& m) {
                       // Joining an absolute path to a folder with std::filesystem drops the
                       // folder, so the key has to be relative for folder / path to stay below the
                       // container.
                       m["files"]["/etc/passwd"] = Json{{"kind", "stream"}, {"unit", "u"}, {"bytes", 3}};
                   },
                   artifactText("files./etc/passwd is not a canonical relative path")},
        DecodeCase{"UnlistedFileBeforeKind",
                   [](Json& m) {
                       // The kind is unknown and the file unlisted; the expected text names the
                       // file, so the listing is checked first. The next case changes the kind
                       // alone, leaving a listed file, and gets the message about the kind.
                       m["tensors"][denseTensor]["placement"] = Json{{"kind", "mystery"}, {"file", "nowhere.bin"}};
                   },
                   artifactText(denseTensor + " is placed in nowhere.bin, which the manifest does not list")},
        DecodeCase{"UnknownPlacementKind", [](Json& m) { m["tensors"][denseTensor]["placement"]["kind"] = "mystery"; },
                   artifactText(denseTensor + " has placement kind 'mystery'")},
        DecodeCase{"QuantNull", [](Json& m) { m["tensors"][denseTensor]["quant"] = nullptr; },
                   configurationText("tensors." + denseTensor + ".quant is missing or not an object")},
        DecodeCase{"QuantMXFP4", [](Json& m) { m["tensors"][denseTensor]["quant"] = Json{{"mode", "mxfp4"}}; },
                   artifactText(denseTensor + " is quantised in mode 'mxfp4'")},
        DecodeCase{"SevenBits",
                   [](Json& m) { m["tensors"][denseTensor]["quant"] = Json{{"bits", 7}, {"group_size", 64}}; },
                   quantizationText("7-bit affine has no MLX kernel; the kernels take 2, 3, 4, 5, 6, 8")},
        DecodeCase{"TensorWithoutDigest", [](Json& m) { m["tensors"][denseTensor].erase("sha256"); },
                   configurationText("tensors." + denseTensor + ".sha256 is missing or not a string")}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Qwen4ManifestTest, DecodesTheGeneratedManifestAndItsLookups) {
    const Qwen4Manifest manifest = Qwen4Manifest::decode(generatedManifest().dump());
    const Qwen4Config config = generatedConfig();
    EXPECT_NO_THROW(manifest.check(config));
    // The values are given by position, so the bare true belongs to the second member; reordering
    // the members of Qwen4ArtifactBehaviour would change what this line means.
    EXPECT_EQ(manifest.behaviour, (Qwen4ArtifactBehaviour{Qwen4NormWeightConvention::offsetOne, true,
                                                          Qwen4RouterArithmetic::softmaxThenTopK,
                                                          Qwen4SparseAttentionTieRule::lowerGroupIndex}));
    // The path is made from the unit and the short name: "layer01" and "up" give
    // layer01/layer01-up.tile, with the unit appearing twice.
    EXPECT_EQ(manifest.tileFile("layer01", "up").path, "layer01/layer01-up.tile");
    EXPECT_EQ(manifest.tileFile("global00", "head").tiles->tiles, 2);
    EXPECT_EQ(manifest.rowPageFile().path, "ple00/ple00-ngram.rowpage");
    // The order of the list is the order of preference. "missing" is skipped, mlp.gate.weight is
    // found, and input_layernorm.weight, which the manifest also holds, is not reached.
    EXPECT_EQ(manifest.firstPresent("model.layers.0.", {"missing", "mlp.gate.weight", "input_layernorm.weight"}).name,
              "model.layers.0.mlp.gate.weight");
    // With no match, the refusal lists the full names that were tried, prefix included, in the
    // order given: "p." and "a" give "p.a".
    EXPECT_EQ(refusal([&] {
                  (void)manifest.firstPresent("p.", {"a", "b"});
              }),
              artifactText("the manifest has none of [\"p.a\", \"p.b\"]"));
    const auto stream = manifest.streamTensors("layer00");
    // Stops here on an empty list, because an empty range counts as sorted and the next check
    // would then prove nothing.
    ASSERT_FALSE(stream.empty());
    EXPECT_TRUE(std::is_sorted(stream.begin(), stream.end(), [](auto& a, auto& b) { return a.name < b.name; }));
    // An unknown unit gives an empty list and no refusal, unlike tileFile and tensor, which throw
    // for a name they cannot find.
    EXPECT_TRUE(manifest.streamTensors("no-such-unit").empty());
    // The same 8-bit, group 64 setting that the configuration holds for this module; the check
    // case with 4 bits and group 32 departs from it.
    EXPECT_EQ(manifest.affineModule("model.layers.0.mlp.gate")[0].quantization, (Qwen4Quantization{8, 64}));
    // The number is padded to two digits but not cut to them: 7 gives layer07 and 100 gives
    // layer100.
    EXPECT_EQ(Qwen4Manifest::layerUnit(7), "layer07");
    EXPECT_EQ(Qwen4Manifest::layerUnit(100), "layer100");
    EXPECT_EQ(Qwen4Manifest::pleUnit(config), "ple00");
}

TEST(Qwen4ManifestTest, LookupRefusals) {
    Json document = generatedManifest();
    // The entry stays listed under its path, so tileFile has to look at the kind as well as the
    // name. Decoding still accepts it, since a kind that is not tiles needs no tile keys; the
    // refusal comes from the lookup.
    document["files"]["layer00/layer00-gate.tile"]["kind"] = "blob";
    // The weight and scales keep their types, so the three parts stop agreeing. This edit and the
    // one above touch different lookups, so one decoded manifest serves both.
    document["tensors"]["model.layers.0.mlp.gate.biases"]["dtype"] = "F16";
    const Qwen4Manifest manifest = Qwen4Manifest::decode(document.dump());
    EXPECT_EQ(refusal([&] { (void)manifest.tileFile("layer00", "gate"); }),
              artifactText("the manifest has no tile file layer00/layer00-gate.tile"));
    EXPECT_EQ(refusal([&] { (void)manifest.tensor("absent"); }), artifactText("the manifest has no tensor absent"));
    EXPECT_EQ(refusal([&] { (void)manifest.affineModule("model.layers.0.mlp.gate"); }),
              artifactText("model.layers.0.mlp.gate: the weight, scales and biases do not describe one affine module"));
    document["files"].erase("ple00/ple00-ngram.rowpage");
    // The table's tensor has to go with its file: decode refuses a tensor placed in a file the
    // manifest does not list, and rowPageFile would not be reached.
    document["tensors"].erase("model.ngram_embeddings.table");
    EXPECT_EQ(refusal([&] { (void)Qwen4Manifest::decode(document.dump()).rowPageFile(); }),
              artifactText("the manifest lists 0 row-page files, not one"));
}

TEST(Qwen4ManifestTest, MultipliersAboveTwoToThe53AreExact) {
    Json document = generatedManifest();
    // The first number is 2^53 + 1, which a double rounds to 9007199254740992; the second is the
    // largest signed 64-bit integer, which a double rounds up to 2^63. Both come back unchanged
    // only if integers are not converted through floating point on the way.
    document["model"]["ngram"]["multipliers"] = Json::parse("[9007199254740993, 9223372036854775807]");
    const Qwen4Manifest manifest = Qwen4Manifest::decode(document.dump());
    EXPECT_EQ(*manifest.ngram.multipliers, (std::vector<std::int64_t>{9007199254740993, 9223372036854775807}));
}

struct CheckCase {
    const char* name;
    std::function<void(Json&)> change;
    // Either the whole message, or "prefix:" followed by the start of it, for messages that go on
    // with computed numbers the table does not repeat.
    std::string expected;
};

class Qwen4ManifestCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Qwen4ManifestCheckTest, RefusesInItsWords) {
    Json document = generatedManifest();
    GetParam().change(document);
    // Decoded outside refusal(), so an edit that decode itself refuses fails the test and cannot
    // pass for a refusal by check(). Every case here must therefore be an edit that still decodes.
    const Qwen4Manifest manifest = Qwen4Manifest::decode(document.dump());
    const std::string text = refusal([&] { manifest.check(generatedConfig()); });
    const std::string& expected = GetParam().expected;
    // The mark "prefix:" is seven characters long, hence substr(7). The message is streamed out on
    // failure because EXPECT_TRUE alone would not show it.
    if (expected.starts_with("prefix:")) {
        EXPECT_TRUE(text.starts_with(expected.substr(7))) << text;
    } else {
        EXPECT_EQ(text, expected);
    }
}

// The unit cases erase by array index, 1 for layer01 and 3 for ple00, so they depend on the order
// in which the writer lists the units. The last two cases mark the bound on the table: table_rows
// equal to rows is accepted, one fewer is refused. An empty multiplier list decodes and is refused
// only here, against the derived list.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4ManifestCheckTest,
    ::testing::Values(
        CheckCase{"Layout", [](Json& m) { m["source"]["layout"] = "mlx-vlm"; },
                  artifactText("the manifest's layout is mlx-vlm, the configuration's mlx-lm")},
        CheckCase{"MissingLayerUnit", [](Json& m) { m["units"].erase(1); },
                  artifactText("the manifest has no unit layer01")},
        CheckCase{"MissingPLEUnit", [](Json& m) { m["units"].erase(3); },
                  artifactText("the manifest has no unit ple00")},
        CheckCase{
            "QuantizationAgainstConfig",
            [](Json& m) {
                // Four bits is a width the kernels take, so decode has nothing against this entry;
                // the disagreement shows only beside the configuration's 8 bits and group 64.
                m["tensors"]["model.layers.0.mlp.gate.weight"]["quant"] = Json{{"bits", 4}, {"group_size", 32}};
            },
            artifactText("model.layers.0.mlp.gate.weight is 4-bit g32 in the manifest and 8-bit g64 in config.json")},
        CheckCase{"RowValues", [](Json& m) { m["model"]["ngram"]["row_values"] = 64; },
                  artifactText("the manifest's n-gram geometry is not the one the configuration implies")},
        CheckCase{"EmptyMultipliers", [](Json& m) { m["model"]["ngram"]["multipliers"] = Json::array(); },
                  "prefix:" + artifactText("the stored n-gram multipliers [] are not the derived [")},
        CheckCase{"TableRowsEqualRows",
                  [](Json& m) { m["model"]["ngram"]["table_rows"] = m["model"]["ngram"]["rows"]; }, "(accepted)"},
        CheckCase{
            "TableRowsOneShort",
            [](Json& m) { m["model"]["ngram"]["table_rows"] = m["model"]["ngram"]["rows"].get<std::int64_t>() - 1; },
            "prefix:" + artifactText("the n-gram table holds ")}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
