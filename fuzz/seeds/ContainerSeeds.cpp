// Seeds of the binary container targets: synthetic tile containers, engram row-page parts,
// coded-region files and a sequence-state store, each written by the project's own writers.
#include "fuzz/seeds/SeedCorpus.hpp"
#include "fuzz/support/ContainerInput.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"
#include "storage/hashing/SHA256.hpp"
#include "storage/sequence_state/SequenceStateFileStore.hpp"
#include "storage/sequence_state/SequenceStateRegistry.hpp"
#include "storage/testing/EngramTestHeaders.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"

namespace corvane::fuzzseeds {

namespace {

// The tile and engram targets take compact inputs (fuzz/support/ContainerInput.hpp): a control
// byte, the header's first bytes, then body bytes that the target repeats to the described length.
constexpr std::uint8_t describedLength = 0;
// With 0 above and 4 below, this is one of the named control values passed to the compact input;
// one engram seed further down passes a literal 1 instead.
constexpr std::uint8_t givenLength = 3;
constexpr std::uint8_t syntheticTiles = 4;
// Tile and engram headers get separate prefix sizes, 1024 and 256 bytes, because each is handed to
// containerInput together with its own container's full header length.
constexpr std::size_t tileHeaderPrefix = 1024;
constexpr std::size_t engramHeaderPrefix = 256;

// Callers pass a file that starts with its header, and body counts the bytes wanted after that
// header. The header length and the prefix are fixed here, so the tile seeds all share one input
// layout.
std::vector<std::uint8_t> tileInput(std::uint8_t control, std::span<const std::uint8_t> file, std::size_t body) {
    return fuzz::containerInput(control, file, static_cast<std::size_t>(QuantizedTileContainer::headerLength),
                                tileHeaderPrefix, body);
}

// Builds two groups of tile seeds. The first group goes through real files on disk, written by
// writeSynthetic and read back; the second is assembled in memory from a validated layout, its
// encoded header and one shared body.
void writeTileSeeds(const SeedCorpus& corpus) {
    namespace Tiles = QuantizedTileContainer;
    // The scratch folder is emptied on each request, so the writer starts without files from an
    // earlier run.
    const auto folder = corpus.scratch("tiles");
    // Synthetic MXFP4 containers as the writer makes them (version 1).
    for (const std::int64_t tiles : {1, 3}) {
        const auto path = (folder / ("mxfp4-" + std::to_string(tiles))).string();
        Tiles::writeSynthetic(path, TileGeometry(512, 1024, 32, 4, TileQuantMode::mxfp4), tiles, 7, 1, false);
        // At most 16,448 bytes are kept. The extra 64 match the body count given to tileInput
        // below, so the two numbers should change together.
        const std::string file = fileBytes(path, 16384 + 64);
        // The view borrows the string's storage, so the string has to stay alive and unmodified
        // until the seed has been added.
        const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
        corpus.add("tile-container", "mxfp4-" + std::to_string(tiles), tileInput(syntheticTiles, view, 64));
    }
    // Headers of the other modes and versions, as the layout encoder writes them.
    struct Shape {
        const char* name;
        TileGeometry geometry;
        std::int64_t tileCount;
        TileContentKind kind;
        // Selects both the two-step layout below and the control byte of the seed.
        bool digests;
    };
    const Shape shapes[] = {
        {"affine-v2", TileGeometry(512, 1024, 64, 4, TileQuantMode::affine), 2, TileContentKind::syntheticDeterministic,
         false},
        {"affine-8bit-f32", TileGeometry(256, 1024, 64, 8, TileQuantMode::affine, TileScaleDType::float32), 1,
         TileContentKind::syntheticDeterministic, false},
        {"fp8-block-v3", TileGeometry(128, 128, 128, 8, TileQuantMode::fp8E4M3Block, std::nullopt, 128), 3,
         TileContentKind::syntheticDeterministic, false},
        {"mxfp4-checkpoint-digests", TileGeometry(512, 1024, 32, 4, TileQuantMode::mxfp4), 2,
         TileContentKind::checkpointDerived, true},
        {"fp8-block-digests", TileGeometry(128, 128, 128, 8, TileQuantMode::fp8E4M3Block, std::nullopt, 128), 2,
         TileContentKind::checkpointDerived, true},
    };
    // Bodies of 4096 repeated bytes: every tile (a multiple of 16 KiB) holds the same bytes, so one
    // digest serves every tile.
    std::vector<std::uint8_t> body(4096);
    // The narrowing cast keeps the low eight bits: i = 0 gives 7, i = 1 gives 138, and i = 2 gives
    // 269, stored as 13. As 131 is odd, the pattern repeats only after 256 bytes, so the body
    // holds 16 full rounds of it.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (const auto& shape : shapes) {
        // Stays empty for shapes without digests, and is then passed on as no digests at all.
        std::optional<std::vector<Tiles::TileDigest>> digests;
        if (shape.digests) {
            // A digest covers a whole tile, and the tile's stride is known only from a validated
            // layout. This first validation runs without digests just to learn the stride; the one
            // after the branch builds the layout that is encoded.
            const auto probe = Tiles::validateGeometry(shape.geometry, shape.tileCount, 11, shape.kind, std::nullopt);
            std::vector<std::uint8_t> tile(static_cast<std::size_t>(probe.tileStride));
            // Wraps around the 4096-byte body, so this buffer equals what a tile holds once the
            // body is repeated. Changing the body pattern or its length changes the digest with
            // it.
            for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = body[i % body.size()];
            const auto digest = SHA256::digest(std::span<const std::uint8_t>(tile));
            // Makes tileCount copies of the one digest, for example two equal entries for a shape
            // of two tiles.
            digests.emplace(static_cast<std::size_t>(shape.tileCount), Tiles::TileDigest(digest.begin(), digest.end()));
        }
        const auto layout = Tiles::validateGeometry(shape.geometry, shape.tileCount, 11, shape.kind, digests);
        std::vector<std::uint8_t> file = Tiles::headerBytes(layout);
        // Only one 4096-byte body follows the header, whatever the tile count, which keeps the
        // seed small.
        file.insert(file.end(), body.begin(), body.end());
        // Shapes with digests use describedLength and the rest use syntheticTiles, the same
        // control as the files written by writeSynthetic above.
        const std::uint8_t control = shape.digests ? describedLength : syntheticTiles;
        corpus.add("tile-container", shape.name, tileInput(control, file, body.size()));
    }
}

void writeEngramSeeds(const SeedCorpus& corpus) {
    using namespace corvane::engram_test;
    // The header is copied because the file grows by 64 fill bytes, the same count that is passed
    // as the body length.
    const auto add = [&](std::string_view name, const Bytes& header, std::uint8_t control, std::uint8_t fill) {
        Bytes file = header;
        file.resize(file.size() + 64, fill);
        corpus.add("engram-container", name,
                   fuzz::containerInput(control, file, static_cast<std::size_t>(EngramRowPageContainer::headerBytes),
                                        engramHeaderPrefix, 64));
    };
    add("fp8", FP8Header{}.bytes(), describedLength, 0x3C);
    add("affine", AffineHeader{}.bytes(), describedLength, 0x11);
    add("fp8-header-only", FP8Header{}.bytes(), givenLength, 0x3C);
    // Header and fill equal those of the "fp8" seed, so these inputs are built alike except for
    // the control byte.
    add("fp8-one-short", FP8Header{}.bytes(), 1, 0x3C);
    FP8Header onePerPage;
    // One row a page over ten pages gives ten rows, placed at the very start with row base 0 and
    // part 0.
    onePerPage.rowValueBytes = 2048;
    onePerPage.rowScaleBytes = 64;
    onePerPage.rowsPerPage = 1;
    onePerPage.pageCount = 10;
    onePerPage.rowBase = 0;
    onePerPage.partIndex = 0;
    add("fp8-one-row-a-page", onePerPage.bytes(), describedLength, 0x5A);
    FP8Header tableEnd;
    // Row base and part index move together: part 99 with ten rows a part starts at row 99 × 10 =
    // 990.
    tableEnd.rowBase = 990;
    tableEnd.partIndex = 99;
    add("fp8-table-end", tableEnd.bytes(), describedLength, 0x01);
    AffineHeader wide;
    wide.bits = 8;
    // The offsets follow from the row size: three rows of 1024 packed bytes end at 3072, where the
    // scales begin, and the biases start 96 bytes later at 3168. Changing the row bytes or rows a
    // page means recomputing both.
    wide.rowPackedBytes = 1024;
    wide.rowsPerPage = 3;
    wide.pageCount = 34;
    wide.scaleOffsetInPage = 3072;
    wide.biasOffsetInPage = 3168;
    add("affine-8bit", wide.bytes(), describedLength, 0x77);
}

void writeCodedSeeds(const SeedCorpus& corpus) {
    // The first plan has one group with two entries, the second has two groups with one entry
    // each, so both ways of splitting a file are present.
    const std::vector<std::vector<CodedGroupPlan>> plans = {
        {{{{CodedTransform::bytes, 3000}, {CodedTransform::raw, 100}}}},
        {{{{CodedTransform::bf16HighPlane, 4002}}}, {{{CodedTransform::raw, 500}}}},
    };
    int index = 0;
    for (const auto& plan : plans) {
        // The index also picks the synthetic content, so it is read here before the name below
        // increments it; plan-0 pairs with content 0 and plan-1 with content 1.
        const auto bytes = encodeCodedRegionFile(plan, syntheticBF16Content(static_cast<std::uint64_t>(index)));
        corpus.add("coded-region", "plan-" + std::to_string(index++), bytes);
    }
}

void writeSequenceStateSeeds(const SeedCorpus& corpus) {
    // Scratch creates the parent only; the "store" folder below it is left to the store's create
    // call.
    const auto folder = corpus.scratch("sequence-state") / "store";
    // Describes a stream with a single uint8 component "k", stored raw under the keep-all policy;
    // only the name, the positions per record and the component's size vary.
    const auto raw = [](std::string name, std::int64_t positionsPerRecord, std::int64_t bytes) {
        return SequenceStreamDescriptor(
            std::move(name), SequenceStreamGeometry(positionsPerRecord, 1, {SequenceComponent("k", "uint8", {bytes})}),
            SequenceCodecIdentity::raw(), SequencePolicyIdentity::keepAll());
    };
    const SequenceStoreConfiguration configuration({{"model", "m1"}, {"revision", "7"}},
                                                   {raw("kv", 1, 8), raw("ssm", 4, 4)});
    {
        // The inner scope ends the store's lifetime before its folder is listed and read.
        auto store = SequenceStateFileStore::create(folder, configuration, SequenceStateRegistry::standard(),
                                                    SequenceStateFileStore::Options{4, 16, 64});
        std::map<std::string, SequenceBytes> records;
        // Sizes follow from the six positions appended below: "kv" has a record for each position,
        // 6 × 8 = 48 bytes, while "ssm" has one for every four, so only one whole record of 4
        // bytes fits.
        records["kv"] = SequenceBytes(8 * 6, 0x5A);
        records["ssm"] = SequenceBytes(4, 0x33);
        store->append(6, records);
        store->commit();
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        // The manifest is left out here because it leads the input and would otherwise appear
        // twice.
        if (name != "manifest.json") files.emplace_back(name, fileBytes(entry.path()));
    }
    // Directory iteration has no defined order, so sorting by name keeps the seed's bytes from
    // depending on the file system.
    std::sort(files.begin(), files.end());
    const std::string manifest = fileBytes(folder / "manifest.json");
    corpus.add("sequence-state", "store", folderInput(manifest, files));
    corpus.add("sequence-state", "manifest-only", manifest);
}

}  // namespace

// The first bytes of a container written elsewhere (a checkpoint's), its body as given.
void addTileContainerPrefix(const SeedCorpus& corpus, std::string_view name, const std::filesystem::path& path,
                            std::size_t limit) {
    // The limit counts from the start of the file, header included, and a shorter file is taken
    // whole.
    const std::string file = fileBytes(path, limit);
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    corpus.add("tile-container", name, tileInput(givenLength, view, limit));
}

// The four writers use different target names and scratch folders, so none relies on another
// having run first.
void writeContainerSeeds(const SeedCorpus& corpus) {
    writeTileSeeds(corpus);
    writeEngramSeeds(corpus);
    writeCodedSeeds(corpus);
    writeSequenceStateSeeds(corpus);
}

}  // namespace corvane::fuzzseeds
