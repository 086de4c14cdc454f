// Seeds of the binary container targets: synthetic tile containers, engram row-page parts,
// coded-region files and a sequence-state store, each written by the project's own writers.
#include "fuzz/seeds/SeedCorpus.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"
#include "storage/sequence_state/SequenceStateFileStore.hpp"
#include "storage/sequence_state/SequenceStateRegistry.hpp"
#include "storage/tests/containers/EngramTestHeaders.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"

namespace corvane::fuzzseeds {

namespace {

void writeTileSeeds(const SeedCorpus& corpus) {
    const auto folder = corpus.scratch("tiles");
    struct Shape {
        const char* name;
        TileGeometry geometry;
    };
    const Shape shapes[] = {
        {"mxfp4", TileGeometry(512, 1024, 32, 4, TileQuantMode::mxfp4)},
    };
    for (const auto& shape : shapes) {
        const auto path = (folder / shape.name).string();
        QuantizedTileContainer::writeSynthetic(path, shape.geometry, 1, 7, 1, false);
        corpus.addFilePrefix("tile-container", shape.name, path, 327680);
    }
}

void writeEngramSeeds(const SeedCorpus& corpus) {
    using namespace corvane::engram_test;
    const auto fp8 = FP8Header{}.bytes();
    std::vector<std::uint8_t> fp8File = fp8;
    fp8File.resize(EngramRowPageContainer::parseHeader(fp8).fileBytes(), 0x3C);
    corpus.add("engram-container", "fp8", fp8File);
    const auto affine = AffineHeader{}.bytes();
    std::vector<std::uint8_t> affineFile = affine;
    affineFile.resize(EngramRowPageContainer::parseAffineHeader(affine).fileBytes(), 0x11);
    corpus.add("engram-container", "affine", affineFile);
    corpus.add("engram-container", "fp8-header-only", fp8);
}

void writeCodedSeeds(const SeedCorpus& corpus) {
    const std::vector<std::vector<CodedGroupPlan>> plans = {
        {{{{CodedTransform::bytes, 3000}, {CodedTransform::raw, 100}}}},
        {{{{CodedTransform::bf16HighPlane, 4002}}}, {{{CodedTransform::raw, 500}}}},
    };
    int index = 0;
    for (const auto& plan : plans) {
        const auto bytes = encodeCodedRegionFile(plan, syntheticBF16Content(static_cast<std::uint64_t>(index)));
        corpus.add("coded-region", "plan-" + std::to_string(index++), bytes);
    }
}

void writeSequenceStateSeeds(const SeedCorpus& corpus) {
    const auto folder = corpus.scratch("sequence-state") / "store";
    const auto raw = [](std::string name, std::int64_t positionsPerRecord, std::int64_t bytes) {
        return SequenceStreamDescriptor(
            std::move(name), SequenceStreamGeometry(positionsPerRecord, 1, {SequenceComponent("k", "uint8", {bytes})}),
            SequenceCodecIdentity::raw(), SequencePolicyIdentity::keepAll());
    };
    const SequenceStoreConfiguration configuration({{"model", "m1"}, {"revision", "7"}},
                                                   {raw("kv", 1, 8), raw("ssm", 4, 4)});
    {
        auto store = SequenceStateFileStore::create(folder, configuration, SequenceStateRegistry::standard(),
                                                    SequenceStateFileStore::Options{4, 16, 64});
        std::map<std::string, SequenceBytes> records;
        records["kv"] = SequenceBytes(8 * 6, 0x5A);
        records["ssm"] = SequenceBytes(4, 0x33);
        store->append(6, records);
        store->commit();
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name != "manifest.json") files.emplace_back(name, fileBytes(entry.path()));
    }
    std::sort(files.begin(), files.end());
    const std::string manifest = fileBytes(folder / "manifest.json");
    corpus.add("sequence-state", "store", folderInput(manifest, files));
    corpus.add("sequence-state", "manifest-only", manifest);
}

}  // namespace

void writeContainerSeeds(const SeedCorpus& corpus) {
    writeTileSeeds(corpus);
    writeEngramSeeds(corpus);
    writeCodedSeeds(corpus);
    writeSequenceStateSeeds(corpus);
}

}  // namespace corvane::fuzzseeds
