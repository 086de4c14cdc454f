/*
 * Writes small random flagship artifacts to disk for tests, loads them, and recomputes expected
 * results from the raw files in plain double arithmetic. For each layer, write() produces the
 * expert containers, a file of deterministic units and a manifest naming both; cached() wraps it
 * with a key made of all the options. One seeded generator runs through the whole of write(), so
 * the order of the draws is part of what fixes the bytes. referenceExpertRow and unitValues decode
 * the same layouts the writers encode, so a change to one side needs the matching change to the
 * other.
 */
#include "kimi-k3/experts/testing/FlagshipTestArtifact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "experts/testing/ExpertReference.hpp"
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::testing {
namespace {

// Unit lengths in the deterministic file are rounded up to this many bytes, which keeps every
// unit's offset a multiple of it too.
constexpr std::int64_t unitAlignment = 16384;

// Pads to two digits: layer 3 gives layer03, and layer 120 gives layer120.
std::string layerName(std::int64_t layer) {
    char name[32];
    std::snprintf(name, sizeof name, "layer%02lld", static_cast<long long>(layer));
    return name;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// An MXFP4 container of `experts` experts, each `bands` tiles of rows x cols; returns its manifest entry.
nlohmann::json writeContainer(const std::string& folder, const std::string& file, const std::string& projection,
                              std::int64_t experts, std::int64_t rows, std::int64_t cols, std::int64_t bands,
                              std::mt19937_64& random) {
    const std::int64_t tiles = experts * bands;
    const auto layout =
        QuantizedTileContainer::validateGeometry(TileGeometry(rows, cols, 32, 4, TileQuantMode::mxfp4), tiles, 1,
                                                 TileContentKind::checkpointDerived, std::nullopt);
    std::vector<std::uint8_t> bytes = QuantizedTileContainer::headerBytes(layout);
    // Everything after the header starts as zero, so any gap between packed words, scales and
    // tiles holds the same bytes on every run.
    bytes.resize(static_cast<std::size_t>(layout.fileBytes()), 0);
    const auto packedBytes = static_cast<std::size_t>(layout.geometry.packedBytesPerTile());
    const auto scaleBytes = static_cast<std::size_t>(layout.geometry.scaleBytesPerTile());
    std::uniform_int_distribution<int> byte(0, 255);
    // Scales are exponents biased by 127, as referenceExpertRow decodes them, so 124 to 130 give
    // factors from 1/8 to 8 and keep products in a moderate range.
    std::uniform_int_distribution<int> scale(124, 130);
    for (std::int64_t t = 0; t < tiles; ++t) {
        std::uint8_t* tile = bytes.data() + layout.tileOffset(t);
        // Every byte value is allowed because each byte is just two 4-bit codes. All packed bytes
        // of a tile are drawn before its scales; swapping the loops would change the file for a
        // given seed.
        for (std::size_t i = 0; i < packedBytes; ++i) tile[i] = static_cast<std::uint8_t>(byte(random));
        for (std::size_t i = 0; i < scaleBytes; ++i) {
            tile[static_cast<std::size_t>(layout.scaleOffsetInTile) + i] = static_cast<std::uint8_t>(scale(random));
        }
    }
    writeFile(folder + "/" + file, bytes);
    return {{"projection", projection},
            {"file", file},
            {"tiles_per_expert", bands},
            {"tile_count", tiles},
            {"tile_stride", layout.tileStride},
            {"out_features_per_expert", rows * bands},
            {"in_features", cols},
            {"experts_per_tile", 1}};
}

// Describes one tensor to generate. Values are drawn uniformly around base, within spread on
// either side: a norm with base 1 and spread 0.1 gets values from 0.9 to 1.1.
struct Tensor {
    std::string suffix;
    std::string role;
    std::string dtype;
    std::int64_t rows;
    std::int64_t cols;
    int bands;  // row bands, each its own unit
    double base;
    double spread;
};

std::vector<Tensor> layerTensors(const FlagshipTestArtifactOptions& o, bool dense) {
    std::vector<Tensor> tensors{
        {"self_attn.q_proj.weight", "attention", "F32", o.hiddenSize, o.hiddenSize, 1, 0, 0.5},
        {"input_layernorm.weight", "norm", "F32", 1, o.hiddenSize, 1, 1, 0.1},
    };
    // Dense layers carry just the attention and norm tensors; the router, latent and shared expert
    // tensors belong to layers with experts.
    if (dense) return tensors;
    const std::vector<Tensor> moe{
        {"mlp.gate.weight", "router", "F32", o.experts, o.hiddenSize, 2, 0, 0.5},
        {"mlp.gate.e_score_correction_bias", "router", "F32", 1, o.experts, 1, 0, 0.05},
        {"mlp.routed_expert_down_proj.weight", "latent", "BF16", o.latentSize, o.hiddenSize, 1, 0, 0.5},
        {"mlp.shared_experts.gate_proj.weight", "shared_expert", "F32", o.sharedSize, o.hiddenSize, 1, 0, 0.5},
        {"mlp.shared_experts.up_proj.weight", "shared_expert", "F32", o.sharedSize, o.hiddenSize, 1, 0, 0.5},
        {"mlp.shared_experts.down_proj.weight", "shared_expert", "F32", o.hiddenSize, o.sharedSize, 1, 0, 0.5},
        {"mlp.routed_expert_norm.weight", "latent_norm", "F32", 1, o.latentSize, 1, 1, 0.1},
        {"mlp.routed_expert_up_proj.weight", "latent", "F32", o.hiddenSize, o.latentSize, 1, 0, 0.5},
    };
    tensors.insert(tensors.end(), moe.begin(), moe.end());
    return tensors;
}

// Appends the value in little-endian order. Any dtype other than F32 takes the two-byte path,
// which keeps the upper half of the float's bits and drops the rest without rounding: 1.0 is
// 0x3F800000, so it is stored as 0x3F80, bytes 80 then 3F.
void appendValue(std::vector<std::uint8_t>& out, const std::string& dtype, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    if (dtype == "F32") {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    } else {
        const auto half = static_cast<std::uint16_t>(bits >> 16);
        out.push_back(static_cast<std::uint8_t>(half));
        out.push_back(static_cast<std::uint8_t>(half >> 8));
    }
}

// Lays the layer's tensors out one after another in a single stream and returns the manifest entry
// describing them. Unit offsets are taken from the stream's size as it grows, so units must be
// appended in the order they are listed.
nlohmann::json writeDeterministic(const std::string& folder, const std::string& file, std::int64_t layer,
                                  const FlagshipTestArtifactOptions& o, bool dense, std::mt19937_64& random) {
    std::vector<std::uint8_t> stream;
    nlohmann::json units = nlohmann::json::array();
    std::map<std::string, std::int64_t> byRole;
    std::int64_t index = 0;
    for (const Tensor& tensor : layerTensors(o, dense)) {
        // An omitted tensor uses up neither an index nor any random draws. Indices therefore stay
        // consecutive, but the values of the tensors after it differ from those of an artifact
        // that has it.
        if (std::find(o.omittedUnits.begin(), o.omittedUnits.end(), tensor.suffix) != o.omittedUnits.end()) continue;
        const std::int64_t bandRows = tensor.rows / tensor.bands;
        for (int band = 0; band < tensor.bands; ++band) {
            // The last band takes the remainder, so an uneven split loses no rows: 5 rows in 2
            // bands become 2 and 3.
            const std::int64_t rows = band + 1 == tensor.bands ? tensor.rows - bandRows * band : bandRows;
            FlagshipLayerStreams::DeterministicUnit unit;
            unit.index = index++;
            unit.tensor = "model.layers." + std::to_string(layer) + "." + tensor.suffix;
            unit.role = tensor.role;
            unit.dtype = tensor.dtype;
            unit.rowStart = bandRows * band;
            unit.rows = rows;
            unit.cols = tensor.cols;
            unit.offset = stream.size();
            std::uniform_real_distribution<double> value(tensor.base - tensor.spread, tensor.base + tensor.spread);
            for (std::int64_t i = 0; i < rows * tensor.cols; ++i) {
                appendValue(stream, tensor.dtype, static_cast<float>(value(random)));
            }
            // The payload length must be taken before the padding is added; unitValues relies on
            // it to stop at the last real value.
            unit.payloadLength = static_cast<std::int64_t>(stream.size() - unit.offset);
            // Rounds up to whole alignment units: a payload of 100 bytes occupies 16384, and one
            // of 16385 occupies 32768.
            unit.length = (unit.payloadLength + unitAlignment - 1) / unitAlignment * unitAlignment;
            stream.resize(unit.offset + static_cast<std::size_t>(unit.length), 0);
            // Roles are charged the padded length, so their sums add up to the size of the file.
            byRole[unit.role] += unit.length;
            units.push_back(nlohmann::json(unit.json()));
        }
    }
    writeFile(folder + "/" + file, stream);
    return {{"file", file}, {"bytes", stream.size()}, {"units", units}, {"bytes_by_role", byRole}};
}

// Gives the expert held by each slot. A list set in the options is returned unchecked and draws
// nothing from the generator, so the tile bytes that follow differ from those after a shuffle.
std::vector<std::int64_t> slotOrder(const FlagshipTestArtifactOptions& o, std::mt19937_64& random) {
    if (!o.slotToExpert.empty()) return o.slotToExpert;
    std::vector<std::int64_t> order(static_cast<std::size_t>(o.experts));
    for (std::int64_t i = 0; i < o.experts; ++i) order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), random);
    if (o.experts > 10) {
        // Forces expert 10 into slot 2, whatever the shuffle did, so that this slot never holds
        // the expert of its own number. The search can't miss, since more than 10 experts means
        // number 10 exists. Swapping, rather than assigning, keeps the order a permutation.
        std::swap(*std::find(order.begin(), order.end(), 10), order[2]);
    }
    return order;
}

}  // namespace

// The folder must already exist, since opening an output file does not create its directories.
// Existing files of the same names are overwritten.
FlagshipTestArtifact FlagshipTestArtifact::write(const std::string& folder, const FlagshipTestArtifactOptions& o) {
    std::mt19937_64 random(o.seed);
    for (std::int64_t layer = 0; layer < o.layers; ++layer) {
        const bool dense = std::find(o.denseLayers.begin(), o.denseLayers.end(), layer) != o.denseLayers.end();
        const std::string name = layerName(layer);
        nlohmann::json manifest{{"layer", layer}};
        if (dense) {
            manifest["experts"] = 0;
            manifest["slot_to_expert"] = nlohmann::json::array();
            manifest["containers"] = nlohmann::json::array();
        } else {
            manifest["experts"] = o.experts;
            manifest["slot_to_expert"] = slotOrder(o, random);
            constexpr std::int64_t tileValues = 524288;
            // Rows per tile follow from a fixed number of values per tile. With a latent size of
            // 1024 and an intermediate size of 2048, w1 and w3 get 512 rows and 2048 / 512 = 4
            // bands, and w2 gets 256 rows and 1024 / 256 = 4 bands. The divisions truncate, so
            // sizes must divide evenly for the bands to cover all output features.
            const std::int64_t upRows = tileValues / o.latentSize;
            const std::int64_t downRows = tileValues / o.intermediateSize;
            // Elements of a braced list are evaluated from left to right, so the three containers
            // draw from the generator in a fixed order. Moving these calls into ordinary function
            // arguments would lose that guarantee.
            manifest["containers"] = {
                writeContainer(folder, name + "-w1.tile", "w1", o.experts, upRows, o.latentSize,
                               o.intermediateSize / upRows, random),
                writeContainer(folder, name + "-w2.tile", "w2", o.experts, downRows, o.intermediateSize,
                               o.latentSize / downRows, random),
                writeContainer(folder, name + "-w3.tile", "w3", o.experts, upRows, o.latentSize,
                               o.intermediateSize / upRows, random),
            };
        }
        manifest["deterministic"] = writeDeterministic(folder, name + "-dense.bin", layer, o, dense, random);
        std::ofstream(folder + "/" + name + "-manifest.json") << manifest.dump(1);
    }
    return FlagshipTestArtifact{folder, o};
}

FlagshipTestArtifact FlagshipTestArtifact::cached(const FlagshipTestArtifactOptions& o) {
    // Raised whenever write() starts writing other bytes for the same options.
    constexpr int writerVersion = 1;
    // These values form the cache key, so every option that affects the written bytes has to
    // appear here. Leaving one out would let two different artifacts share an entry.
    const nlohmann::json inputs{{"writer_version", writerVersion},
                                {"layers", o.layers},
                                {"dense_layers", o.denseLayers},
                                {"experts", o.experts},
                                {"hidden_size", o.hiddenSize},
                                {"latent_size", o.latentSize},
                                {"intermediate_size", o.intermediateSize},
                                {"shared_size", o.sharedSize},
                                {"seed", o.seed},
                                {"slot_to_expert", o.slotToExpert},
                                {"omitted_units", o.omittedUnits}};
    const std::filesystem::path entry = testing_support::cachedTestArtifact(
        {"k3-flagship-test", inputs.dump()}, [&](const std::filesystem::path& into) {
            // The artifact goes into a subfolder of the cache entry, and the path returned below
            // must name the same subfolder. write() needs it created first.
            std::filesystem::create_directories(into / "artifact");
            (void)write((into / "artifact").string(), o);
        });
    return FlagshipTestArtifact{(entry / "artifact").string(), o};
}

std::vector<FlagshipLayerStreams> FlagshipTestArtifact::load() const {
    return PublishedArtifactLayout::loadLayerManifests(folder, std::nullopt, nullptr,
                                                       TileDigestPolicy::verifyEveryLoad());
}

namespace {

// Reads exactly the requested range or throws. A range running past the end of the file is an
// error, not a shorter result, so callers can index the bytes without checking the size.
std::vector<std::uint8_t> readRange(const std::string& path, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    if (got != static_cast<ssize_t>(length)) throw std::runtime_error("short read of " + path);
    return bytes;
}

}  // namespace

// Computes one expert's projection of a single input row, one scalar at a time. The input must
// hold at least inFeatures values. Results are appended band after band, so output r of a band
// lands at band * rows + r, the same order as the joined tile products.
ReferenceRow referenceExpertRow(const FlagshipLayerStreams::ExpertContainer& container, std::int64_t slot,
                                const std::vector<double>& input) {
    const auto& layout = container.layout;
    const auto cols = static_cast<std::size_t>(container.inFeatures);
    const auto rows = static_cast<std::size_t>(layout.geometry.rows);
    ReferenceRow result;
    for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
        const RegionDescriptor region = container.tileRegion(slot, band);
        const std::vector<std::uint8_t> tile =
            readRange(container.path, region.offset, static_cast<std::size_t>(region.length));
        for (std::size_t r = 0; r < rows; ++r) {
            double sum = 0, magnitude = 0;
            for (std::size_t c = 0; c < cols; ++c) {
                // Two codes share a byte, with the even column in the low half: column 5 of row 0
                // is the high half of byte 2.
                const std::uint8_t packed = tile[r * cols / 2 + c / 2];
                const auto code = static_cast<std::uint8_t>(c % 2 == 0 ? packed & 0x0F : packed >> 4);
                // One scale byte serves 32 consecutive columns, so column 70 uses the third scale
                // of its row. This indexing needs the column count to be a multiple of 32.
                const std::uint8_t scale =
                    tile[static_cast<std::size_t>(layout.scaleOffsetInTile) + r * (cols / 32) + c / 32];
                const double term = input[c] * e2m1Value(code) * std::ldexp(1.0, static_cast<int>(scale) - 127);
                sum += term;
                // The sum of absolute terms is kept beside the result because terms may cancel; a
                // sum near zero says little about how much rounding error went into it.
                magnitude += std::fabs(term);
            }
            result.values.push_back(sum);
            result.magnitudes.push_back(magnitude);
        }
    }
    return result;
}

// Decodes a unit's payload, leaving out its padding, into doubles in stored order.
std::vector<double> unitValues(const FlagshipLayerStreams::DeterministicStream& stream,
                               const FlagshipLayerStreams::DeterministicUnit& unit) {
    const std::vector<std::uint8_t> bytes =
        readRange(stream.path, unit.offset, static_cast<std::size_t>(unit.payloadLength));
    std::vector<double> values;
    const std::size_t width = unit.dtype == "F32" ? 4 : 2;
    for (std::size_t i = 0; i + width <= bytes.size(); i += width) {
        std::uint32_t bits = 0;
        if (width == 4) {
            std::memcpy(&bits, bytes.data() + i, 4);
        } else {
            // Undoes the truncation in appendValue by putting the two bytes back in the upper
            // half: 80 then 3F becomes 0x3F800000, which is 1.0. The lower bits stay zero.
            bits = static_cast<std::uint32_t>(bytes[i] | (bytes[i + 1] << 8)) << 16;
        }
        float value;
        std::memcpy(&value, &bits, 4);
        values.push_back(value);
    }
    return values;
}

// Builds a threaded pipeline whose arena is sized for the largest read of any given layer at this
// granularity. The pipeline takes over the device.
std::shared_ptr<ReadPipeline> expertReadPipeline(const std::vector<FlagshipLayerStreams>& layers,
                                                 ExpertFetchGranularity granularity, bool noCache,
                                                 std::unique_ptr<ReadDevice> device, std::int64_t reads,
                                                 std::int64_t depth) {
    std::uint64_t largest = 0;
    for (const FlagshipLayerStreams& layer : layers) largest = std::max(largest, layer.maximumReadBytes(granularity));
    ReadPipelineConfiguration configuration;
    // A direct read may widen by one alignment unit on either side.
    configuration.arenaBytes = static_cast<std::int64_t>(largest + 2 * 16384) * reads;
    configuration.queueDepth = depth;
    configuration.noCache = noCache;
    configuration.engine = ReadEngine::threads;
    configuration.waitTimeoutSeconds = 30.0;
    return std::make_shared<ReadPipeline>(configuration, std::move(device));
}

}  // namespace corvane::testing
