// Seeds of the DeepSeek V4 artifact targets: the manifest of the layer unit its tests write, and the
// index and layer manifests of a tiny artifact repacked from a generated checkpoint.
#include "deepseek-v4/artifacts/testing/LayerUnitFixture.hpp"
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "fuzz/seeds/SeedCorpus.hpp"

namespace corvane::fuzzseeds {

void writeV4ArtifactSeeds(const SeedCorpus& corpus) {
    testing_v4::LayerUnitFixture fixture;
    corpus.add("deepseek-v4-layer-manifest", "layer-unit.json", fixture.manifestText());
    // A header as the tiny V4 generator writes one: codes, scales, a BF16 vector and a token table.
    corpus.add("v4-reference-header", "generated.json",
               R"({"embed.weight":{"dtype":"BF16","shape":[4,8],"data_offsets":[0,64]},)"
               R"("layers.0.attn.wq_a.weight":{"dtype":"U8","shape":[8,8],"data_offsets":[64,128]},)"
               R"("layers.0.attn.wq_a.scale":{"dtype":"U8","shape":[1,1],"data_offsets":[128,129]},)"
               R"("layers.0.ffn.gate.tid2eid":{"dtype":"I64","shape":[4,2],"data_offsets":[129,193]},)"
               R"("hc_head_scale":{"dtype":"F32","shape":[1],"data_offsets":[193,197]}})");
    fixture.manifest["files"][3].erase("members");
    corpus.add("deepseek-v4-layer-manifest", "no-members.json", fixture.manifestText());

    const std::filesystem::path folder = corpus.scratch("v4-artifact");
    v4generator::generateV4TinyCheckpoint(folder.string(),
                                          v4generator::v4TinyPresetOptions(v4generator::V4TinyPreset::unit, 7));
    const v4generator::WrittenV4Artifact artifact =
        v4generator::writeV4Artifact(folder.string(), (folder / "artifact").string(), 7);
    corpus.add("deepseek-v4-artifact-index", "index.json", artifact.index.dump(2));
    corpus.add("deepseek-v4-layer-manifest", "repacked-layers03.json",
               fileBytes(folder / "artifact" / "layers03" / "manifest.json"));
    corpus.add("deepseek-v4-manifest-summary", "repacked-layers03.json",
               fileBytes(folder / "artifact" / "layers03" / "manifest.json"));
    corpus.add("deepseek-v4-manifest-summary", "repacked-global00.json",
               fileBytes(folder / "artifact" / "global00" / "manifest.json"));
}

}  // namespace corvane::fuzzseeds
