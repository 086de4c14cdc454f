/*
 * Checks the expert tiles that a read pipeline delivers, counts their bytes and, for a resident
 * store, copies them into one stack per projection. A resident store is built in full by
 * makeResident, which runs loadResident for each layer, and residentStacks then hands out the
 * result. A streamed store keeps no weights: its user submits the reads and reports each finished
 * one through landed. Both paths meet in countLanded, so a tile passes the same size check and
 * byte count either way.
 */
#include "qwen4/store/Qwen4ExpertStore.hpp"

#include <algorithm>
#include <cstring>

#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-config/qwen4/Qwen4Error.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/containers/Qwen4HostBuffer.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

namespace {

Qwen4Error storeArtifactError(std::string message) { return Qwen4Error(Qwen4Error::Artifact{std::move(message)}); }

// Multiplies with an overflow check before anything is allocated: 8 experts of 1,024 bytes give
// 8,192, while a product beyond 64 bits throws an error naming the unit.
std::int64_t checkedBytes(std::int64_t count, std::int64_t each, const std::string& unit) {
    const auto bytes = checkedMultiply<std::int64_t>(count, each);
    if (!bytes) throw storeArtifactError(unit + ": a stack of " + std::to_string(count) + " experts leaves 64 bits");
    return *bytes;
}

// A host buffer handed to an array, given back by its release callback.
struct StackBlock {
    void* memory = nullptr;
    // At least one byte is requested, so an empty stack still gets a block of its own.
    explicit StackBlock(std::int64_t bytes)
        : memory(Qwen4HostBuffer::allocate(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 1)))) {}
    // Frees the block if loading throws before the arrays take it over. After release() the
    // pointer is null, so the memory the array now owns is not freed here.
    ~StackBlock() { Qwen4HostBuffer::release(memory); }
    // A copy would free the same block twice.
    StackBlock(const StackBlock&) = delete;
    StackBlock& operator=(const StackBlock&) = delete;
    std::byte* bytes() const { return static_cast<std::byte*>(memory); }
    void* release() { return std::exchange(memory, nullptr); }
};

}  // namespace

std::shared_ptr<Qwen4ExpertStore> Qwen4ExpertStore::make(std::shared_ptr<Qwen4WeightReads> reads,
                                                         bool verifiesTileDigests) {
    // The other methods use reads_ without a null check, so a missing one is refused here.
    if (!reads) throw Qwen4Error::configuration("an expert store needs the container's reads");
    // The constructor is private, which rules out std::make_shared, so the object is created with
    // new.
    std::shared_ptr<Qwen4ExpertStore> store(new Qwen4ExpertStore());
    store->reads_ = std::move(reads);
    store->verifiesTileDigests_ = verifiesTileDigests;
    return store;
}

std::shared_ptr<Qwen4ExpertStore> Qwen4ExpertStore::makeResident(std::shared_ptr<Qwen4WeightReads> reads) {
    // Digest checks are switched on for a resident store, and the caller gets no choice. If a
    // layer fails to load, the exception leaves this function and no partly filled store is
    // returned.
    std::shared_ptr<Qwen4ExpertStore> store = make(std::move(reads), true);
    store->residentStore_ = true;
    for (std::int64_t layer = 0; layer < store->reads_->container().config().numberOfLayers; ++layer) {
        store->loadResident(Qwen4Manifest::layerUnit(layer));
    }
    return store;
}

const QuantizedTileContainer::Layout& Qwen4ExpertStore::layout(const std::string& unit,
                                                               Qwen4ExpertProjection projection) const {
    return reads_->container().expertLayout(unit, projection);
}

void Qwen4ExpertStore::landed(const std::string& unit, Qwen4ExpertProjection projection, std::int64_t expert,
                              const ReadTicket& ticket) const {
    countLanded(layout(unit, projection), expert, ticket.bytes(), verifiesTileDigests_);
}

// The order matters: size, then digest, then count. A tile that fails either check throws before
// the counter moves, so expertBytesRead covers accepted tiles only. The counter is mutable and
// atomic because this const method changes it.
void Qwen4ExpertStore::countLanded(const QuantizedTileContainer::Layout& tiles, std::int64_t expert,
                                   std::span<const std::byte> bytes, bool verifiesDigest) const {
    // The length must equal the whole stride. loadResident relies on this when it copies three
    // regions out of the tile without further bounds checks.
    if (static_cast<std::int64_t>(bytes.size()) != tiles.tileStride) {
        throw storeArtifactError("the pipeline handed " + std::to_string(bytes.size()) + " bytes for a " +
                                 std::to_string(tiles.tileStride) + "-byte tile");
    }
    if (verifiesDigest) {
        TileDigestPolicy::verifyTile({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, tiles,
                                     expert);
    }
    expertBytesRead_.fetch_add(static_cast<std::uint64_t>(tiles.tileStride));
}

// The reference stays valid for the life of the store, since map entries do not move and nothing
// here removes one.
const Qwen4MoE::ExpertStacks& Qwen4ExpertStore::residentStacks(const std::string& unit) const {
    if (!residentStore_) throw Qwen4Error::configuration("a streamed store keeps no stacks");
    const auto found = resident_.find(unit);
    if (found == resident_.end()) throw storeArtifactError(unit + " has no gate tiles");
    return found->second;
}

// Builds the three projections one after another and adds the unit to resident_ only when all of
// them are complete, so a failure part way leaves no entry for it.
void Qwen4ExpertStore::loadResident(const std::string& unit) {
    std::map<Qwen4ExpertProjection, AffineWeights> stacked;
    for (const Qwen4ExpertProjection projection : allQwen4ExpertProjections) {
        // The container checked every expert layout when it opened: a tile is its packed codes, then
        // its scales, then its biases, regions of these sizes.
        const QuantizedTileContainer::Layout& tiles = layout(unit, projection);
        const std::int64_t packedBytes = tiles.packedRegionBytes;
        const std::int64_t scaleBytes = tiles.scaleRegionBytes;
        const std::int64_t n = tiles.tileCount;
        StackBlock packed(checkedBytes(n, packedBytes, unit));
        StackBlock scales(checkedBytes(n, scaleBytes, unit));
        // Biases take the same number of bytes as scales, so scaleBytes sizes and places both.
        StackBlock biases(checkedBytes(n, scaleBytes, unit));
        // Every tile in offset order, submitted at once (the pipeline keeps them within its arena);
        // each is checked and copied into place as it lands, and its room given back at once.
        std::vector<ReadRequest> requests;
        requests.reserve(static_cast<std::size_t>(n));
        for (std::int64_t tile = 0; tile < n; ++tile) {
            requests.push_back(reads_->expertTileRequest(unit, projection, tile, 0));
        }
        // Tiles may land in any order, but index is the position in requests, which were added in
        // tile order, so it is also the expert number. With 1,024 packed bytes and 64 scale bytes,
        // tile 3 is copied to byte 3,072 of the codes and byte 192 of the scales and biases, from
        // offsets 0, 1,024 and 1,088 of the read.
        copyAsLanded(reads_->pipeline()->submit(requests), [&](std::size_t index, std::span<const std::byte> bytes) {
            const auto tile = static_cast<std::int64_t>(index);
            // Runs before the copies, so bytes that fail the size or digest check do not reach the
            // stacks.
            countLanded(tiles, tile, bytes, true);
            std::memcpy(packed.bytes() + tile * packedBytes, bytes.data(), static_cast<std::size_t>(packedBytes));
            std::memcpy(scales.bytes() + tile * scaleBytes, bytes.data() + packedBytes,
                        static_cast<std::size_t>(scaleBytes));
            std::memcpy(biases.bytes() + tile * scaleBytes, bytes.data() + packedBytes + scaleBytes,
                        static_cast<std::size_t>(scaleBytes));
        });
        // Ownership passes from the blocks to the arrays' callbacks here. Plain pointers are taken
        // because the callbacks outlive the local blocks and must capture the addresses
        // themselves.
        void* packedMemory = packed.release();
        void* scaleMemory = scales.release();
        void* biasMemory = biases.release();
        stacked.emplace(projection, AffineWeights::makeArrays(
                                        packedMemory, scaleMemory, biasMemory, tensor::bfloat16, n, tiles.geometry.rows,
                                        tiles.geometry.cols, tiles.geometry.groupSize, tiles.geometry.bits,
                                        [packedMemory] { Qwen4HostBuffer::release(packedMemory); },
                                        [scaleMemory] { Qwen4HostBuffer::release(scaleMemory); },
                                        [biasMemory] { Qwen4HostBuffer::release(biasMemory); }));
    }
    Qwen4MoE::ExpertStacks stacks(stacked.at(Qwen4ExpertProjection::gate), stacked.at(Qwen4ExpertProjection::up),
                                  stacked.at(Qwen4ExpertProjection::down));
    // Evaluates all nine arrays now, because Qwen4ExpertTiles later takes raw data pointers from
    // them without evaluating anything itself.
    tensor::eval(std::vector<tensor::array>{stacks.gate.packed(), stacks.gate.scales(), stacks.gate.biases(),
                                            stacks.up.packed(), stacks.up.scales(), stacks.up.biases(),
                                            stacks.down.packed(), stacks.down.scales(), stacks.down.biases()});
    resident_.emplace(unit, std::move(stacks));
}

// Adds up codes, scales and biases over the three projections of each loaded unit. A streamed
// store has no units and gives 0.
std::int64_t Qwen4ExpertStore::residentBytes() const {
    std::int64_t total = 0;
    const auto add = [&total](const AffineWeights& weights) {
        for (const tensor::array* array : {&weights.packed(), &weights.scales(), &weights.biases()}) {
            const auto sum = checkedAdd<std::int64_t>(total, static_cast<std::int64_t>(array->nbytes()));
            if (!sum) throw storeArtifactError("the resident experts' bytes leave 64 bits");
            total = *sum;
        }
    };
    for (const auto& entry : resident_) {
        add(entry.second.gate);
        add(entry.second.up);
        add(entry.second.down);
    }
    return total;
}

}  // namespace corvane
