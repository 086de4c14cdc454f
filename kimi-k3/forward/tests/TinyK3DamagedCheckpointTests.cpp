// Damaged copies of a generated tiny checkpoint: the plain-checkpoint source reads in a fixed order,
// so the first damaged tensor in that order is the fault it reports, with its exact text.
#include <algorithm>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "kimi-k3/forward/testing/TinyK3Weights.hpp"
#include "kimi-k3/generator/TinyK3CheckpointFiles.hpp"
#include "kimi-k3/generator/TinyK3TensorPlan.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using k3generator::PlannedTensor;

const std::string layer0 = "language_model.model.layers.0.self_attn.";
const std::string moe1 = "language_model.model.layers.1.block_sparse_moe.";

// Throws when the name is absent, so a case cannot quietly run on an undamaged plan after a tensor
// is renamed. The reference points into the vector and is invalid once an element is erased.
PlannedTensor& named(std::vector<PlannedTensor>& tensors, const std::string& name) {
    const auto found = std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.name == name; });
    if (found == tensors.end()) throw std::logic_error("the plan has no " + name);
    return *found;
}

// Removes the tensor from the plan before anything is written, so the file's header never lists
// it. Later elements shift down, so fetch references from named() after this call, as the last
// case does.
void eraseNamed(std::vector<PlannedTensor>& tensors, const std::string& name) {
    tensors.erase(std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.name == name; }));
}

struct CheckpointDamageCase {
    // Becomes the suffix of the gtest name, so it must be unique and use only letters, digits and
    // underscores.
    std::string name;
    std::function<void(std::vector<PlannedTensor>&)> damage;
    // The complete text of the error, compared for equality, so a change of wording in the reader
    // has to be repeated here.
    std::string message;
};

// gtest finds this by argument-dependent lookup and prints the case's name when a test fails.
void PrintTo(const CheckpointDamageCase& c, std::ostream* out) { *out << c.name; }

class DamagedGeneratedCheckpoint : public ::testing::TestWithParam<CheckpointDamageCase> {};

TEST_P(DamagedGeneratedCheckpoint, IsRefusedWithTheFirstFaultInLoadOrder) {
    const k3generator::TinyK3GeneratorOptions options =
        k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, 1);
    // Each case plans its own tensors, so damage never carries over to another case.
    std::vector<PlannedTensor> tensors = k3generator::plannedCheckpointTensors(options);
    GetParam().damage(tensors);
    const TemporaryFolder folder("tiny-k3-damaged-");
    k3generator::writeSafetensors(folder.file("model.safetensors"), tensors);
    try {
        // The fault has to surface while the weights are constructed; no tensor is requested
        // afterwards. The config comes straight from the options, so the folder needs only the
        // safetensors file.
        const TinyK3Weights weights(folder.path(), options.config);
        FAIL() << "a damaged checkpoint loaded";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedGeneratedCheckpoint,
    ::testing::Values(
        CheckpointDamageCase{
            "MissingTensor", [](auto& t) { eraseNamed(t, "language_model.model.layers.1.self_attn.q_a_proj.weight"); },
            "checkpoint has no tensor named 'language_model.model.layers.1.self_attn.q_a_proj.weight'"},
        CheckpointDamageCase{"HalfPrecision", [](auto& t) { named(t, layer0 + "q_proj.weight").dtype = "F16"; },
                             "tensor '" + layer0 + "q_proj.weight' has dtype F16, which this reader does not decode"},
        CheckpointDamageCase{"FloatScalesBesideBytes",
                             [](auto& t) {
                                 // The shared expert's scales are relabelled as F32 while its
                                 // packed bytes stay U8. The expected message names the packed
                                 // tensor and gives both types as U8/F32, so the pair is reported
                                 // as one fault under the packed name.
                                 PlannedTensor& scales = named(t, moe1 + "shared_experts.gate_proj.weight_scale");
                                 scales.dtype = "F32";
                                 // The shape is recomputed at four bytes per element so that it
                                 // still agrees with the stored bytes: 32 bytes would become 8
                                 // floats. The type is then the only thing left to refuse.
                                 scales.shape = {static_cast<std::int64_t>(scales.bytes.size() / 4)};
                             },
                             "tensor '" + moe1 +
                                 "shared_experts.gate_proj.weight_packed' has dtype U8/F32, which this "
                                 "reader does not decode"},
        CheckpointDamageCase{
            "OneDimensionalPacked",
            [](auto& t) {
                // Shape and bytes are cut to 96 together, one byte per element, so the entry stays
                // consistent and only the number of dimensions is wrong. The -1 entries in the
                // message stand for dimensions of unspecified size.
                PlannedTensor& packed = named(t, moe1 + "routed_expert_down_proj.weight_packed");
                packed.shape = {96};
                packed.bytes.resize(96);
            },
            "tensor '" + moe1 + "routed_expert_down_proj.weight_packed' has shape [96], expected [-1, -1]"},
        CheckpointDamageCase{"MissingOutputHead", [](auto& t) { eraseNamed(t, "language_model.lm_head.weight"); },
                             "checkpoint has no tensor named 'language_model.model.embed_tokens.weight / "
                             "language_model.lm_head.weight'"},
        CheckpointDamageCase{"EarlierFaultWins",
                             [](auto& t) {
                                 // Both faults are refused when they occur alone. Together, only
                                 // the layer 0 type is reported, which pins that layer 0 is read
                                 // before the output head. The missing head would be reported
                                 // under the joined names of embedding and head.
                                 eraseNamed(t, "language_model.lm_head.weight");
                                 named(t, layer0 + "g_proj.weight").dtype = "F16";
                             },
                             "tensor '" + layer0 + "g_proj.weight' has dtype F16, which this reader does not decode"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
