// Repacking a checkpoint's expert stacks into tile containers.
#include "qwen4/experts/testing/QwenTinyExpertContainers.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "platform/files/AtomicWrite.hpp"
#include "qwen4/checkpoint/QwenCheckpoint.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::qwen4testing {

// Splits each expert stack of a checkpoint into single-expert tiles, writes them in shuffled order
// as one container per layer and projection, and returns the manifest that maps tiles back to
// experts. One generator, seeded once, runs through all the stacks, so the order of the two loops
// is part of what a seed reproduces. The manifest is written last, after the containers it names.
nlohmann::json writeExpertContainers(const std::string& checkpointFolder, const std::string& folder,
                                     std::uint64_t seed) {
    const auto checkpoint = QwenCheckpoint::open(checkpointFolder);
    const QwenMoEConfig& config = checkpoint->config();
    std::filesystem::create_directories(folder);
    std::uint64_t state = seed;
    const auto next = [&] {
        // Unsigned arithmetic wraps modulo 2^64, so a seed gives the same sequence on every
        // platform; std::shuffle does not promise the same order across standard libraries.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    nlohmann::json records = nlohmann::json::array();
    for (std::int64_t layer = 0; layer < config.numHiddenLayers; ++layer) {
        for (const QwenExpertProjection projection : allQwenExpertProjections) {
            const AffineWeights stack = checkpoint->affineWeights(QwenTensors::switchMLPPrefix(layer, projection),
                                                                  config.quantGroupSize, config.quantBits, true);
            tensor::array packed = stack.packed();
            tensor::array scales = stack.scales();
            tensor::array biases = stack.biases();
            // The arrays are lazy: their bytes have to be computed before data() is read below.
            packed.eval();
            scales.eval();
            biases.eval();
            const std::int64_t experts = *stack.experts();
            // Assumes the expert axis comes first and the bytes are contiguous, so that expert e
            // starts at e * packedBytes.
            const std::size_t packedBytes = packed.nbytes() / static_cast<std::size_t>(experts);
            const std::size_t scaleBytes = scales.nbytes() / static_cast<std::size_t>(experts);
            std::vector<std::int64_t> order(static_cast<std::size_t>(experts));
            std::iota(order.begin(), order.end(), 0);
            // A Fisher-Yates shuffle from the back: for four experts it draws modulo 4, 3 and 2.
            // With a single expert it draws nothing.
            for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[next() % i]);

            const TileGeometry geometry(stack.outFeatures(), stack.inFeatures(), stack.groupSize(), stack.bits(),
                                        TileQuantMode::affine);
            // The stride is needed to build the tiles, and the digests need the finished tiles, so
            // the layout starts with zeroed 32-byte digests that are replaced after the loop.
            QuantizedTileContainer::Layout layout = QuantizedTileContainer::validateGeometry(
                geometry, experts, seed, TileContentKind::checkpointDerived,
                std::vector<QuantizedTileContainer::TileDigest>(static_cast<std::size_t>(experts),
                                                                QuantizedTileContainer::TileDigest(32, 0)));
            const auto stride = static_cast<std::size_t>(layout.tileStride);
            // The zero fill gives any gap between a tile's parts a fixed value, which keeps the
            // digests reproducible.
            std::vector<std::uint8_t> payload(stride * static_cast<std::size_t>(experts), 0);
            std::vector<QuantizedTileContainer::TileDigest> digests;
            nlohmann::json tiles = nlohmann::json::array();
            for (std::int64_t tile = 0; tile < experts; ++tile) {
                // order maps a tile position to an expert: with {2, 0, 3, 1}, tile 0 takes its
                // bytes from expert 2.
                const auto expert = static_cast<std::size_t>(order[static_cast<std::size_t>(tile)]);
                std::uint8_t* base = payload.data() + static_cast<std::size_t>(tile) * stride;
                std::memcpy(base, packed.data<std::uint8_t>() + expert * packedBytes, packedBytes);
                std::memcpy(base + layout.scaleOffsetInTile, scales.data<std::uint8_t>() + expert * scaleBytes,
                            scaleBytes);
                // Uses scaleBytes for the biases too, which requires them to match the scales in
                // shape and type.
                std::memcpy(base + *layout.biasOffsetInTile, biases.data<std::uint8_t>() + expert * scaleBytes,
                            scaleBytes);
                // Covers the whole stride, gaps included, the same span the streamed backend
                // passes to its digest check.
                const SHA256::Digest digest = SHA256::digest(base, stride);
                digests.emplace_back(digest.begin(), digest.end());
                tiles.push_back({{"tile", tile}, {"experts", {order[static_cast<std::size_t>(tile)]}}});
            }
            // Must come before headerBytes, which builds the header from this layout.
            layout.tileDigests = digests;
            std::vector<std::uint8_t> file = QuantizedTileContainer::headerBytes(layout);
            // Pads the header with zeros up to firstTileOffset, so the payload starts where the
            // layout says.
            file.resize(static_cast<std::size_t>(layout.firstTileOffset));
            file.insert(file.end(), payload.begin(), payload.end());
            const std::string name =
                "layer" + std::to_string(layer) + "-" + std::string(shortName(projection)) + ".tile";
            writeFileAtomically(folder + "/" + name, std::as_bytes(std::span(file)));
            records.push_back({{"layer", layer},
                               {"projection", std::string(shortName(projection))},
                               {"file", name},
                               {"out_features_per_expert", stack.outFeatures()},
                               {"in_features", stack.inFeatures()},
                               {"experts_per_tile", 1},
                               {"tiles", tiles}});
        }
    }
    nlohmann::json manifest{{"format", "qwen-expert-containers"}, {"containers", records}};
    writeFileAtomically(folder + "/manifest.json", manifest.dump(1));
    return manifest;
}

}  // namespace corvane::qwen4testing
