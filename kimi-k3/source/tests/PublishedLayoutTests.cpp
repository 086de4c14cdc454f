/*
 * Writes one small dense model twice, once as the test artifact and once through the published
 * writer, and checks that both serve identical logits and token ids. Stored floats are turned back
 * into little-endian bytes, written as a plain or coded artifact, admitted into layer-stream
 * manifests by validation, then opened as a weight source. Generation from the test artifact gives
 * the expected values. The order is fixed: write, validate, open, generate, close the source, then
 * shut the decode resources down.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/generator/PublishedArtifactWriter.hpp"
#include "kimi-k3/source/tests/SourceFixture.hpp"

namespace corvane {
namespace {

namespace Layout = PublishedArtifactLayout;

// Emits the low byte first. For float32 the shifts are 0, 8, 16 and 24; otherwise they are 16 and
// 24, which keeps the upper half of the bits. So 1.0, bits 0x3F800000, gives 00 00 80 3F or just
// 80 3F. The narrow form drops the lower 16 bits without rounding, so it is exact only for values
// whose lower half is zero.
void appendValue(std::vector<std::uint8_t>& bytes, float value, bool float32) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const int width = float32 ? 4 : 2;
    for (int k = 0; k < width; ++k) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * (k + 4 - width))));
}

std::vector<std::uint8_t> bfloat16Bytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes;
    for (const float value : values) appendValue(bytes, value, false);
    return bytes;
}

// The test artifact's model as the published writer takes it: every tensor of each layer's name
// plan with the same stored values, and the same global tables and final vectors.
PublishedArtifactContent::Model publishedModel(const testing::TranslatedArtifact& artifact) {
    PublishedArtifactContent::Model model;
    model.config = artifact.config();
    model.configJSON = "{}";
    for (std::int64_t layer = 0; layer < model.config.numHiddenLayers; ++layer) {
        PublishedArtifactContent::Layer content;
        content.layer = layer;
        for (const std::string& name : PublishedArtifactContent::tensorNamePlan(model.config, layer)) {
            const testing::WrittenTensor& written = artifact.tensor(name);
            PublishedArtifactContent::DenseTensor tensor{name, written.dtype, written.rows, written.cols, {}};
            // Any dtype other than "F32" is written as two-byte values, so a tensor of a third
            // type would need its own branch here.
            for (const float value : written.values) appendValue(tensor.bytes, value, written.dtype == "F32");
            content.tensors.push_back(std::move(tensor));
        }
        model.layers.push_back(std::move(content));
    }
    model.embedTokens = bfloat16Bytes(artifact.embedding());
    model.lmHead = bfloat16Bytes(artifact.lmHead());
    for (int unit = 0; unit < 3; ++unit)
        model.finalUnits[static_cast<std::size_t>(unit)] = bfloat16Bytes(artifact.finalVector(unit));
    return model;
}

struct LayoutCase {
    std::string name;
    bool coded = false;
    std::int64_t depth = 0;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class PublishedLayout : public ::testing::TestWithParam<LayoutCase> {};

// The published writer's artifact, admitted into layer-stream manifests, serves the same bits as
// the test artifact it was written from.
TEST_P(PublishedLayout, ServesTheSameModelAsTheTestArtifact) {
    TinyK3Config config = testing::sourceTestConfig();
    // Raising the dense count to the layer count keeps routed experts out of the comparison;
    // publishedModel copies named tensors and final vectors and supplies no expert containers.
    config.firstKDenseReplace = config.numHiddenLayers;
    const testing::ArtifactFolder reference(config, {});
    const testing::Generation expected = testing::generate(*reference.open(), {5, 9}, 2);

    const TemporaryFolder folder;
    const PublishedArtifactWriter::ArtifactTruth truth = PublishedArtifactWriter::write(
        publishedModel(reference.artifact), folder.file("artifact"),
        GetParam().coded ? PublishedArtifactWriter::Kind::coded : PublishedArtifactWriter::Kind::plain);
    (void)Layout::validate(truth.root, folder.file("layers"), config, Layout::BlobReference::absolutePath,
                           std::nullopt);
    CodedDecodeResources resources{CodedStagingBudget{2, 1, 2}, QoSClass::utility};
    ArtifactWeightSource::Opening opening;
    opening.layersDirectory = folder.file("layers");
    opening.globalsDirectory = truth.globalDirectory;
    opening.config = config;
    opening.configuration.deterministicReadAhead = GetParam().depth;
    opening.configuration.budgetBytes = std::uint64_t{1} << 30;
    opening.decodeResources = &resources;
    {
        // The source holds a pointer to resources, so this block ends its life before shutdown is
        // called below.
        const auto source = ArtifactWeightSource::open(opening);
        // Without this check a coded case could pass while quietly serving a plain stream.
        EXPECT_EQ(source->streams().front().isCoded(), GetParam().coded);
        const testing::Generation generation = testing::generate(*source, {5, 9}, 2);
        EXPECT_EQ(generation.ids, expected.ids);
        ASSERT_EQ(generation.logits.size(), expected.logits.size());
        for (std::size_t k = 0; k < expected.logits.size(); ++k) EXPECT_EQ(generation.logits[k], expected.logits[k]);
        std::vector<std::uint64_t> stored;
        for (const auto& bytes : source->layerBytes()) stored.push_back(bytes.storedBytes);
        // Stored byte counts are compared with the plain reference in the coded cases too, so they
        // must describe the decoded payload and not the size of the coded file.
        EXPECT_EQ(stored, reference.artifact.storedBytes());
    }
    resources.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Artifact, PublishedLayout,
                         ::testing::Values(LayoutCase{"PlainSerial", false, 0}, LayoutCase{"PlainDepthOne", false, 1},
                                           LayoutCase{"CodedSerial", true, 0}, LayoutCase{"CodedDepthOne", true, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
