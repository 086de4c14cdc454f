// The units of the tiny repacked artifact against the checkpoint they were cut from: every unit
// opens, its manifest census equals its measured census, and what it loads equals the checkpoint
// bit for bit (matrices dequantised, plain tensors, token maps, embedding rows); routed experts and
// logits agree with the float64 reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4RoutedExperts.hpp"
#include "deepseek-v4/artifacts/testing/DeepSeekV4RoutedExpertsOverBackend.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/artifacts/testing/V4UnitFileOpening.hpp"
#include "deepseek-v4/reference/V4Reference.hpp"
#include "deepseek-v4/reference/V4ReferenceFeedForward.hpp"
#include "experts/testing/ResidentRoutedExpertBackend.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_v4::repackedArtifact;
using testing_v4::repackedCheckpoint;

// Cancellation callback for the loads below; it returns without throwing, so it never stops one.
const auto none = [] {};

// The two sides of the comparison: the members open the source checkpoint's configuration and
// weights, while the static helpers build paths and read manifests inside the repacked artifact.
// Each test constructs its own, so nothing is shared between tests.
struct Checkpoint {
    DeepSeekV4Config config = DeepSeekV4Config::fromFile((repackedCheckpoint() / "config.json").string());
    SafetensorsFile weights = SafetensorsFile::open((repackedCheckpoint() / "model.safetensors").string());
    std::int64_t layers() const { return config.numberOfLayers; }
    static std::string unitID(std::int64_t layer) { return DeepSeekV4ArtifactIndex::mainLayerUnitID(layer); }
    static std::string manifestPath(const std::string& unit) {
        return (repackedArtifact() / unit / "manifest.json").string();
    }
    static std::string manifestText(const std::string& unit) { return readWholeFile(manifestPath(unit), testFileCap); }
};

// Joins each pair of bytes with the low byte first and widens the result to float. Bytes 0x80,
// 0x3F give 0x3F80, which is 1.0. Every bfloat16 value fits a float exactly, so results can be
// compared without a tolerance.
std::vector<float> bf16Values(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(
            static_cast<float>(v4reference::decodeBF16(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)))));
    }
    return out;
}

// Copies the bytes in host order instead of casting the pointer, which avoids alignment and
// aliasing trouble. The size division rounds down, so 10 bytes would give two floats.
std::vector<float> f32Values(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST(RepackedArtifact, IndexListsEveryUnitWithItsManifestTotals) {
    const Checkpoint checkpoint;
    const DeepSeekV4ArtifactIndex index = DeepSeekV4ArtifactIndex::decode(
        readWholeFile((repackedArtifact() / "index.json").string(), testFileCap), checkpoint.config);
    // Fatal on purpose: the loop below indexes mainLayerUnits by layer number and would run past
    // the end of a shorter list.
    ASSERT_EQ(static_cast<std::int64_t>(index.mainLayerUnits.size()), checkpoint.layers());
    for (std::int64_t layer = 0; layer < checkpoint.layers(); ++layer) {
        // The unit is opened under the repository and revision that the index names, tying the
        // manifest's source to the index as well as its totals.
        const auto unit = testing_v4::openLayerUnitFile(Checkpoint::manifestPath(Checkpoint::unitID(layer)),
                                                        index.sourceRepository, index.sourceRevision);
        EXPECT_EQ(unit->manifestFileCount(), index.mainLayerUnits[static_cast<std::size_t>(layer)].fileCount);
        EXPECT_EQ(unit->manifestBytes(), index.mainLayerUnits[static_cast<std::size_t>(layer)].bytes);
    }
    const auto geometry = DeepSeekV4GlobalArtifact::Geometry::fromConfig(checkpoint.config, 64);
    const auto global = testing_v4::openGlobalUnitFile(Checkpoint::manifestPath("global00"), geometry,
                                                       index.sourceRepository, index.sourceRevision);
    EXPECT_EQ(global->manifestFileCount(), index.globalUnit.fileCount);
    EXPECT_EQ(global->manifestBytes(), index.globalUnit.bytes);
}

// The index names the tokenizer and the configuration as the files beside it, under the index's own
// source; the tokenizer loads with every chat control at the configuration's bos and eos.
TEST(RepackedArtifact, IndexCarriesTheExecutionIdentitiesOfItsRuntimeFiles) {
    const Checkpoint checkpoint;
    const std::string indexText = readWholeFile((repackedArtifact() / "index.json").string(), testFileCap);
    const ArtifactIndexIdentity identity = ArtifactIndexIdentity::parse(indexText);
    // Decoded here from the layer count alone, where the test above hands over the whole
    // configuration.
    const DeepSeekV4ArtifactIndex index = DeepSeekV4ArtifactIndex::decode(indexText, checkpoint.layers());
    ASSERT_TRUE(identity.tokenizer.has_value());
    ASSERT_TRUE(identity.configuration.has_value());
    // Ties one file to its index entry in three ways: its length, its digest in hexadecimal, and
    // equality with the checkpoint file of the same name. The last check matters because length
    // and digest could both describe a file that had been altered before the index was written.
    const auto matchesFile = [](const std::string& file, std::uint64_t bytes, const std::string& sha256) {
        const std::string text = readWholeFile((repackedArtifact() / file).string(), testFileCap);
        EXPECT_EQ(text.size(), bytes) << file;
        EXPECT_EQ(hexString(std::span<const std::uint8_t>(
                      SHA256::digest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))),
                  sha256)
            << file;
        EXPECT_EQ(text, readWholeFile((repackedCheckpoint() / file).string(), testFileCap)) << file;
    };
    matchesFile(identity.tokenizer->file, identity.tokenizer->bytes, identity.tokenizer->sha256);
    matchesFile(identity.configuration->file, identity.configuration->bytes, identity.configuration->sha256);
    EXPECT_EQ(identity.configuration->file, "config.json");
    // Both runtime files must carry the same source pair as the index itself, so a tokenizer taken
    // from another revision fails here even if its bytes happen to match.
    for (const auto& [repo, revision] :
         {std::pair{identity.tokenizer->sourceRepo, identity.tokenizer->sourceRevision},
          std::pair{identity.configuration->sourceRepo, identity.configuration->sourceRevision}}) {
        EXPECT_EQ(repo, index.sourceRepository);
        EXPECT_EQ(revision, index.sourceRevision);
    }
    // The licence path is resolved against the artifact folder, so the text has to travel with the
    // artifact, and it may not be empty.
    EXPECT_TRUE(fs::is_regular_file(repackedArtifact() / identity.tokenizer->license));
    EXPECT_GT(fs::file_size(repackedArtifact() / identity.tokenizer->license), 0u);

    const DeepSeekV4Vocabulary vocabulary =
        DeepSeekV4Vocabulary::fromFile((repackedArtifact() / identity.tokenizer->file).string());
    EXPECT_EQ(vocabulary.vocabularySize(), checkpoint.config.vocabularySize);
    for (const DeepSeekV4ChatControl control : allDeepSeekV4ChatControls) {
        // Looks up every chat control by its token string; a control that the vocabulary cannot
        // resolve shows up as an exception, and the trailing string says which one.
        EXPECT_NO_THROW(vocabulary.structuralTokenID(tokenString(control))) << tokenString(control);
    }
    EXPECT_EQ(vocabulary.structuralTokenID(tokenString(DeepSeekV4ChatControl::beginningOfSentence)),
              checkpoint.config.bosTokenID);
    EXPECT_EQ(vocabulary.structuralTokenID(tokenString(DeepSeekV4ChatControl::endOfSentence)),
              checkpoint.config.eosTokenID);
}

TEST(RepackedArtifact, ManifestCensusEqualsTheMeasuredCensus) {
    const Checkpoint checkpoint;
    for (std::int64_t layer = 0; layer < checkpoint.layers(); ++layer) {
        const std::string id = Checkpoint::unitID(layer);
        SCOPED_TRACE(id);
        const auto unit = testing_v4::openLayerUnitFile(Checkpoint::manifestPath(id));
        // This census is computed from the manifest text and the unit id, without the opened unit.
        // The figures below come from the unit itself, so the two sides are obtained separately
        // and must agree.
        const auto census = DeepSeekV4LayerArtifact::manifestCensus(Checkpoint::manifestText(id), id);
        EXPECT_EQ(census.layer, layer);
        EXPECT_EQ(census.deterministicReadBytesPerPass, unit->deterministicReadBytesPerPass());
        EXPECT_EQ(census.pinnedResidentBytes, unit->pinnedResidentBytes());
        EXPECT_GT(census.widestExpertTileStrideBytes, 0u);
    }
    const auto geometry = DeepSeekV4GlobalArtifact::Geometry::fromConfig(checkpoint.config, 64);
    const auto global = testing_v4::openGlobalUnitFile(Checkpoint::manifestPath("global00"), geometry);
    EXPECT_EQ(DeepSeekV4GlobalArtifact::manifestCensus(Checkpoint::manifestText("global00"), "global00"),
              global->census());
    // One head row has a value for each hidden dimension at two bytes apiece, so a hidden size of
    // 256 would give 512 bytes.
    EXPECT_EQ(global->census().headRowBytes, static_cast<std::uint64_t>(checkpoint.config.hiddenSize) * 2);
}

// Walks everything each layer unit lists and compares it with the checkpoint tensor of the same
// name. The three counters guard against an empty walk: without them, a unit that listed nothing
// would pass every comparison.
TEST(RepackedArtifact, LayerTensorsEqualTheCheckpointBitForBit) {
    const Checkpoint checkpoint;
    std::int64_t matrices = 0;
    std::int64_t plain = 0;
    std::int64_t maps = 0;
    for (std::int64_t layer = 0; layer < checkpoint.layers(); ++layer) {
        const auto unit = testing_v4::openLayerUnitFile(Checkpoint::manifestPath(Checkpoint::unitID(layer)));
        for (const auto& [name, record] : unit->matrices()) {
            SCOPED_TRACE(name);
            const std::int64_t rows = record.layout.geometry.rows;
            const std::int64_t cols = record.layout.geometry.cols;
            const auto loaded = unit->loadBlockFP8(name, rows, cols, none);
            EXPECT_FALSE(loaded.residentTierOwns);
            // Expands codes and scales to float32 in row order, so element r * cols + c lines up
            // with the checkpoint's code at the same index.
            const std::vector<float> values = deepseekV4::hostFloats(loaded.weights.dequantized(tensor::float32));
            const std::vector<std::uint8_t> codes = checkpoint.weights.resolvedRange(name);
            // Dropping the last seven characters removes ".weight", so "a.weight" finds its scales
            // under "a.scale".
            const std::vector<std::uint8_t> scales =
                checkpoint.weights.resolvedRange(name.substr(0, name.size() - 7) + ".scale");
            ASSERT_EQ(values.size(), codes.size());
            // Counted over the whole matrix and asserted once, so a damaged matrix gives one
            // failure with a total instead of one for each element.
            std::int64_t mismatches = 0;
            for (std::int64_t r = 0; r < rows; ++r) {
                for (std::int64_t c = 0; c < cols; ++c) {
                    const auto i = static_cast<std::size_t>(r * cols + c);
                    // One scale covers a block of 128 by 128 codes, and the blocks are stored row
                    // by row. With 512 columns there are four blocks across, so row 130, column
                    // 300 uses scale 1 * 4 + 2 = 6.
                    const double expected =
                        v4reference::decodeE4M3(codes[i]) *
                        v4reference::decodeE8M0(scales[static_cast<std::size_t>((r / 128) * (cols / 128) + c / 128)]);
                    // An exact comparison is fair because the scale is a power of two: it moves
                    // the exponent of a code with few significant bits and leaves nothing to
                    // round. A NaN on either side counts as a mismatch.
                    mismatches += static_cast<float>(expected) != values[i] ? 1 : 0;
                }
            }
            EXPECT_EQ(mismatches, 0);
            ++matrices;
        }
        for (const auto& [name, record] : unit->plain()) {
            SCOPED_TRACE(name);
            const std::vector<std::uint8_t> bytes = checkpoint.weights.resolvedRange(name);
            // Int64 tensors are token maps and go through loadExpertMap, which narrows the ids.
            // The continue below keeps them out of the plain count, so each kind is tallied apart.
            if (record.dtype == DeepSeekV4LayerArtifact::PlainDType::int64) {
                const auto map = unit->loadExpertMap(name, record.shape[0], record.shape[1],
                                                     checkpoint.config.routedExpertCount, none);
                std::vector<std::int32_t> expected;
                for (std::size_t i = 0; i < bytes.size(); i += 8) {
                    std::int64_t value = 0;
                    std::memcpy(&value, bytes.data() + i, 8);
                    // The map keeps its ids as 32-bit values, so the checkpoint's 64-bit ids are
                    // narrowed the same way before comparing.
                    expected.push_back(static_cast<std::int32_t>(value));
                }
                EXPECT_EQ(map.ids(), expected);
                ++maps;
                continue;
            }
            const auto loaded = unit->loadPlainTensor(name, record.dtype, record.shape, none);
            EXPECT_EQ(deepseekV4::extents(loaded.array), record.shape);
            // After the int64 branch, a tensor that is not bfloat16 is decoded as float32, so
            // another plain type would need its own case here.
            const std::vector<float> expected =
                record.dtype == DeepSeekV4LayerArtifact::PlainDType::bfloat16 ? bf16Values(bytes) : f32Values(bytes);
            const std::vector<float> actual = deepseekV4::hostFloats(loaded.array);
            // Compares bit patterns, not values: 0.0 and -0.0 count as different, while equal NaN
            // patterns count as the same.
            EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.size() * 4), 0);
            EXPECT_EQ(actual.size(), expected.size());
            ++plain;
        }
    }
    EXPECT_GT(matrices, 0);
    EXPECT_GT(plain, 0);
    // One token map is expected for each hash layer, so a missing or an extra map is caught even
    // when the ones present are right.
    EXPECT_EQ(maps, checkpoint.config.numberOfHashLayers);
}

TEST(RepackedArtifact, EmbeddingRowsEqualTheCheckpointRows) {
    const Checkpoint checkpoint;
    const std::int64_t v = checkpoint.config.vocabularySize;
    const std::int64_t h = checkpoint.config.hiddenSize;
    const auto global = testing_v4::openGlobalUnitFile(
        Checkpoint::manifestPath("global00"), DeepSeekV4GlobalArtifact::Geometry::fromConfig(checkpoint.config, 64));
    // Takes the first and last rows of the table and repeats token 5. Rows must come back in
    // request order with the duplicate kept, which is why four are expected and not three.
    const std::vector<std::int64_t> tokens{0, v - 1, 5, 5};
    const tensor::array rows = global->embeddingRows(tokens, none);
    EXPECT_EQ(deepseekV4::extents(rows), (std::vector<std::int64_t>{4, h}));
    const std::vector<float> actual = deepseekV4::hostFloats(rows);
    const std::vector<float> table = bf16Values(checkpoint.weights.resolvedRange("embed.weight"));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        for (std::int64_t c = 0; c < h; ++c) {
            // The left index counts requested rows and the right one uses the token id. With a
            // hidden size of 256, column 2 of the third request compares element 514 with table
            // element 1282.
            ASSERT_EQ(actual[i * static_cast<std::size_t>(h) + static_cast<std::size_t>(c)],
                      table[static_cast<std::size_t>(tokens[i] * h + c)]);
        }
    }
}

// Checks one unit twice over: that its containers follow the manifest's expert order, and that
// computing from them gives the reference result for the experts' original ids. An error in
// translating between position and id would pick the wrong weights and move the output.
TEST(RepackedArtifact, ExpertUnitsHoldTheShuffledOrderAndComputeLikeTheReference) {
    const Checkpoint checkpoint;
    const std::int64_t layer = 1;
    const std::string id = Checkpoint::unitID(layer);
    const auto geometry = DeepSeekV4ExpertGeometry::fromConfig(checkpoint.config);
    const auto unit = testing_v4::openExpertUnitFile(Checkpoint::manifestPath(id), geometry);
    EXPECT_EQ(unit->layer(), layer);
    const nlohmann::json manifest = nlohmann::json::parse(Checkpoint::manifestText(id));
    const auto order = manifest["expert_order"].get<std::vector<std::int64_t>>();
    std::vector<std::int64_t> identity(order.size());
    std::iota(identity.begin(), identity.end(), 0);
    // The order has to differ from 0, 1, 2 and so on; otherwise code that ignored expert_order
    // would pass the rest of this test.
    EXPECT_NE(order, identity);
    for (const auto& [key, entry] : unit->containers()->entries()) {
        // The first tile of every container must list exactly one expert, the one the manifest
        // puts first.
        EXPECT_EQ(entry.tileExperts().at(0), std::vector<std::int64_t>{order[0]});
    }

    const std::int64_t h = geometry.hiddenSize;
    const std::int64_t inner = geometry.intermediateSize;
    // Rebuilds one projection from the checkpoint as a dense matrix of doubles, independently of
    // the unit. It takes the expert's original id, not its position in the shuffled order.
    const auto decodeExpert = [&](std::int64_t expert, const char* projection) {
        const std::string base =
            "layers." + std::to_string(layer) + ".ffn.experts." + std::to_string(expert) + "." + projection;
        const auto& info = checkpoint.weights.info(base + ".weight");
        const std::int64_t rows = info.shape[0];
        // Two 4-bit codes share a byte, so the stored width is half the number of weights in a
        // row.
        const std::int64_t cols = info.shape[1] * 2;
        const auto packed = checkpoint.weights.resolvedRange(base + ".weight");
        const auto scales = checkpoint.weights.resolvedRange(base + ".scale");
        v4reference::Matrix m = v4reference::Matrix::zeros(rows, cols);
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t c = 0; c < cols; ++c) {
                const std::uint8_t byte = packed[static_cast<std::size_t>(r * cols / 2 + c / 2)];
                // Even columns sit in the low half of the byte and odd ones in the high half: from
                // 0xB4, column 0 reads 4 and column 1 reads 11.
                const auto code = static_cast<std::uint8_t>(c % 2 == 0 ? byte & 0x0F : byte >> 4);
                // Here a scale covers 32 columns of a single row, unlike the square blocks of the
                // layer matrices. With 128 columns there are four scales per row, so row 2, column
                // 70 uses scale 2 * 4 + 2 = 10.
                m.at(r, c) = v4reference::decodeE2M1(code) *
                             v4reference::decodeE8M0(scales[static_cast<std::size_t>(r * (cols / 32) + c / 32)]);
            }
        }
        return m;
    };

    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1, 1);
    const std::int64_t tokens = 2;
    std::vector<float> x(static_cast<std::size_t>(tokens * h));
    for (float& value : x) value = uniform(random);
    // One inner list per token, naming experts by original id. order[1] appears for both tokens,
    // in a different slot each time, so the backend has to apply one expert to two rows under
    // different weights. The manifest must list at least three experts.
    const ExpertSelection selection{{order[1], order[2]}, {order[0], order[1]}};
    // Laid out by token, then by slot: token 0 weighs its experts 0.75 and 0.25, token 1 weighs
    // them 0.5 and 1.5. The pairs do not all sum to one, so a hidden normalisation would show.
    const std::vector<float> weights{0.75f, 0.25f, 0.5f, 1.5f};
    ResidentRoutedExpertBackend backend(unit->containers(), 1);
    const float limit = checkpoint.config.swiGLULimit;
    const tensor::array out = DeepSeekV4RoutedExperts::apply(
        tensor::array(x.data(), {static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(h)}), layer, selection,
        tensor::array(weights.data(), {2, 2}), backend, limit);
    const std::vector<float> actual = deepseekV4::hostFloats(out);
    // Fatal, because the final loop reads actual at every index of expected, which has the size of
    // x.
    ASSERT_EQ(actual.size(), x.size());
    std::vector<double> expected(x.size(), 0.0);
    for (std::int64_t t = 0; t < tokens; ++t) {
        // The input row is widened to double, so the reference runs in higher precision than the
        // code under test.
        const std::vector<double> row(x.begin() + t * h, x.begin() + (t + 1) * h);
        for (std::size_t r = 0; r < 2; ++r) {
            const std::int64_t expert = selection[static_cast<std::size_t>(t)][r];
            // The initialiser is positional and takes the projections as w1, w3, w2. Putting them
            // in numeric order would swap two matrices.
            const v4reference::ExpertWeights w{decodeExpert(expert, "w1"), decodeExpert(expert, "w3"),
                                               decodeExpert(expert, "w2")};
            std::vector<double> weighted(row);
            const std::vector<double> y = v4reference::swiGLUExpert(w, row, limit);
            for (std::int64_t c = 0; c < h; ++c) {
                // Adds each expert's output times its weight, so a token's row ends as the
                // weighted sum over its two experts.
                expected[static_cast<std::size_t>(t * h + c)] +=
                    weights[static_cast<std::size_t>(t * 2) + r] * y[static_cast<std::size_t>(c)];
            }
        }
    }
    // The tolerance scales with the largest expected magnitude: if that is 2, an element may
    // differ by 2e-5. The assertion that it is above zero keeps an all-zero reference from passing
    // as a match.
    double largest = 0;
    for (const double value : expected) largest = std::max(largest, std::abs(value));
    ASSERT_GT(largest, 0);
    (void)inner;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], 1e-5 * largest) << "element " << i;
    }
}

// First requires every window setting to give the very same logits, then compares one of those
// results with the float64 reference. The reference comparison therefore covers all of the
// settings.
TEST(RepackedArtifact, LogitsMatchTheReferenceForEveryWindow) {
    const Checkpoint checkpoint;
    const DeepSeekV4Config& config = checkpoint.config;
    const std::int64_t v = config.vocabularySize;
    const std::int64_t h = config.hiddenSize;
    const std::int64_t m = config.hyperConnectionMultiplicity;
    const auto global = testing_v4::openGlobalUnitFile(Checkpoint::manifestPath("global00"),
                                                       DeepSeekV4GlobalArtifact::Geometry::fromConfig(config, v));
    const auto parameters = global->headParameters(none);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> streams(static_cast<std::size_t>(m * h));
    for (float& value : streams) value = uniform(random);
    // A single position with m streams of h values. The reference below receives the same numbers
    // flattened to one row of m * h.
    const tensor::array hidden = global->finalHidden(
        tensor::array(streams.data(), {1, static_cast<std::int32_t>(m), static_cast<std::int32_t>(h)}), parameters);
    const DeepSeekV4BoundaryReclaimPolicy policy;
    // A window as wide as the vocabulary gives the baseline. The runs with 1, with 7 and with no
    // window given must equal it exactly, float for float, so splitting the rows may not change
    // any result.
    const std::vector<float> whole = global->logits(hidden, v, policy, none);
    EXPECT_EQ(global->logits(hidden, 1, policy, none), whole);
    EXPECT_EQ(global->logits(hidden, 7, policy, none), whole);
    EXPECT_EQ(global->logits(hidden, std::nullopt, policy, none), whole);

    const auto asDoubles = [](const std::vector<float>& values) {
        return std::vector<double>(values.begin(), values.end());
    };
    // Reads a checkpoint tensor and widens it to double, choosing the decoder by the stored type.
    // The caller supplies the shape; nothing here compares it with the tensor's own, so rows times
    // cols must equal its element count.
    const auto matrix = [&](const std::string& name, std::int64_t rows, std::int64_t cols) {
        const std::vector<std::uint8_t> bytes = checkpoint.weights.resolvedRange(name);
        const std::string& dtype = checkpoint.weights.info(name).dtype;
        return v4reference::Matrix{rows, cols, asDoubles(dtype == "BF16" ? bf16Values(bytes) : f32Values(bytes))};
    };
    const v4reference::Matrix residual{1, m * h, asDoubles(streams)};
    const auto reference =
        v4reference::headLogits(residual, matrix("hc_head_fn", m, m * h), matrix("hc_head_scale", 1, 1).values,
                                matrix("hc_head_base", 1, m).values, m, config.hyperConnectionEpsilon,
                                config.rmsNormEpsilon, matrix("norm.weight", 1, h).values, matrix("head.weight", v, h));
    // Must come before the loop, which reads whole at every index up to v.
    ASSERT_EQ(static_cast<std::int64_t>(whole.size()), v);
    for (std::int64_t i = 0; i < v; ++i) {
        // Allowed error is relative to the magnitude the reference reports, so one bound serves
        // small and large logits alike.
        ASSERT_NEAR(whole[static_cast<std::size_t>(i)], reference.logits.at(0, i), 1e-5 * reference.largestMagnitude)
            << "logit " << i;
    }
}

}  // namespace
}  // namespace corvane
