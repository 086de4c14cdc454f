#include "qwen4/store/Qwen4ExpertStore.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "experts/tile-pool/ExpertFileReads.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

namespace {

constexpr std::int64_t readAlignment = 16'384;

Qwen4Error artifactError(std::string message) { return Qwen4Error(Qwen4Error::Artifact{std::move(message)}); }
Qwen4Error operatorInputError(std::string message) { return Qwen4Error(Qwen4Error::OperatorInput{std::move(message)}); }

DeepSeekV41ExpertProjection poolProjection(Qwen4ExpertProjection projection) {
    switch (projection) {
        case Qwen4ExpertProjection::gate:
            return DeepSeekV41ExpertProjection::gate;
        case Qwen4ExpertProjection::up:
            return DeepSeekV41ExpertProjection::up;
        case Qwen4ExpertProjection::down:
            return DeepSeekV41ExpertProjection::down;
    }
    return DeepSeekV41ExpertProjection::gate;
}

// P and S of a layout's tiles, checked: P + 2S must be the tile stride.
struct TileSizes {
    std::int64_t packed = 0;
    std::int64_t scales = 0;
};

TileSizes tileSizes(const std::string& unit, const QuantizedTileContainer::Layout& layout) {
    const auto area = checkedMultiply<std::int64_t>(layout.geometry.rows, layout.geometry.cols);
    const auto bits = area ? checkedMultiply<std::int64_t>(*area, layout.geometry.bits) : std::nullopt;
    const std::int64_t scales = layout.geometry.scaleBytesPerTile();
    const auto twoScales = checkedMultiply<std::int64_t>(scales, 2);
    const auto stride = bits && twoScales ? checkedAdd<std::int64_t>(*bits / 8, *twoScales) : std::nullopt;
    if (!bits || *bits % 8 != 0 || !stride || *stride != layout.tileStride || layout.tileCount < 0) {
        throw artifactError(unit + " has expert tiles whose stride is not packed codes, scales and biases");
    }
    return {*bits / 8, scales};
}

// A zero-filled heap block handed to an array, freed by its release callback.
struct Block {
    std::byte* memory = nullptr;
    explicit Block(std::int64_t bytes)
        : memory(static_cast<std::byte*>(std::calloc(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 1)), 1))) {
        if (memory == nullptr) throw std::bad_alloc();
    }
    ~Block() { std::free(memory); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    std::byte* release() { return std::exchange(memory, nullptr); }
};

std::int64_t checkedBytes(std::int64_t count, std::int64_t each, const std::string& unit) {
    const auto bytes = checkedMultiply<std::int64_t>(count, each);
    if (!bytes) throw artifactError(unit + ": a stack of " + std::to_string(count) + " experts leaves 64 bits");
    return *bytes;
}

// Wraps the three blocks as one stacked projection of n experts.
AffineWeights stackedWeights(Block& packed, Block& scales, Block& biases, std::int64_t n,
                             const QuantizedTileContainer::Layout& layout) {
    std::byte* packedMemory = packed.release();
    std::byte* scaleMemory = scales.release();
    std::byte* biasMemory = biases.release();
    return AffineWeights::makeArrays(
        packedMemory, scaleMemory, biasMemory, tensor::bfloat16, n, layout.geometry.rows, layout.geometry.cols,
        layout.geometry.groupSize, layout.geometry.bits, [packedMemory] { std::free(packedMemory); },
        [scaleMemory] { std::free(scaleMemory); }, [biasMemory] { std::free(biasMemory); });
}

std::uint64_t tileOffset(const QuantizedTileContainer::Layout& layout, std::int64_t expert, const std::string& unit) {
    const auto within = checkedMultiply<std::uint64_t>(static_cast<std::uint64_t>(expert),
                                                       static_cast<std::uint64_t>(layout.tileStride));
    const auto offset = within ? checkedAdd<std::uint64_t>(layout.firstTileOffset, *within) : std::nullopt;
    if (!offset) throw artifactError(unit + ": expert " + std::to_string(expert) + " lies beyond 64-bit offsets");
    return *offset;
}

// A stack's operand buffer while any of its arrays holds it; then given back to the pool (or freed
// when the pool is gone).
struct OperandHold {
    std::weak_ptr<DeepSeekV41ExpertTilePool> pool;
    std::unique_ptr<AlignedBuffer> buffer;
    OperandHold(const std::shared_ptr<DeepSeekV41ExpertTilePool>& owner, std::unique_ptr<AlignedBuffer> held)
        : pool(owner), buffer(std::move(held)) {}
    ~OperandHold() {
        if (const auto owner = pool.lock()) owner->recycleOperandBuffer(std::move(buffer));
    }
    OperandHold(const OperandHold&) = delete;
    OperandHold& operator=(const OperandHold&) = delete;
};

// The widest expert tile stride of the container.
std::int64_t widestExpertTile(const Qwen4Container& container) {
    std::int64_t widest = 0;
    for (const auto& [unit, layouts] : container.expertLayouts()) {
        for (const auto& [projection, layout] : layouts) widest = std::max(widest, layout.tileStride);
    }
    return widest;
}

}  // namespace

std::shared_ptr<Qwen4ExpertStore> Qwen4ExpertStore::make(std::shared_ptr<const Qwen4Container> container,
                                                         std::int64_t slots, std::int64_t workers,
                                                         bool verifiesTileDigests,
                                                         std::shared_ptr<DeepSeekV41ExpertReadTimings> readTimings,
                                                         DeepSeekV41ExpertTilePool::ReadFunction read) {
    if (slots < 3) {
        throw Qwen4Error::configuration("an expert pool needs at least three slots, got " + std::to_string(slots));
    }
    std::shared_ptr<Qwen4ExpertStore> store(new Qwen4ExpertStore());
    store->container_ = std::move(container);
    store->readAccounting_ = std::make_shared<DeepSeekV4ReadAccounting>();
    store->readTimings_ = std::move(readTimings);
    DeepSeekV41ExpertTilePool::Configuration configuration;
    configuration.slots = slots;
    configuration.workers = workers;
    configuration.open = store->container_->fileAccess().opener;
    configuration.verifiesTileDigests = verifiesTileDigests;
    configuration.readAccounting = store->readAccounting_;
    configuration.readTimings = store->readTimings_;
    if (workers >= 1 && workers < INT64_MAX) configuration.spareEntryLimit = workers + 1;
    configuration.stackScratchLimitBytes = INT64_MAX;
    if (read) {
        configuration.read = std::move(read);
    } else if (store->container_->usesUncachedReads()) {
        // A slot for each worker and for a demand read on the caller's thread.
        store->uncachedReads_ = std::make_shared<Qwen4UncachedTileReads>(
            store->container_->fileAccess().opener, store->readTimings_, workers >= 1 && workers < 64 ? workers + 1 : 0,
            widestExpertTile(*store->container_));
        configuration.read = [reads = store->uncachedReads_](const DeepSeekV41ExpertTilePool::Request& request,
                                                             bool verify, std::byte* destination, std::int64_t bytes) {
            reads->read(request, verify, destination, bytes);
        };
    }
    store->pool_ = DeepSeekV41ExpertTilePool::create(std::move(configuration));
    return store;
}

std::shared_ptr<Qwen4ExpertStore> Qwen4ExpertStore::makeResident(std::shared_ptr<const Qwen4Container> container) {
    std::shared_ptr<Qwen4ExpertStore> store(new Qwen4ExpertStore());
    store->container_ = std::move(container);
    store->readAccounting_ = std::make_shared<DeepSeekV4ReadAccounting>();
    if (store->container_->usesUncachedReads()) {
        store->uncachedReads_ = std::make_shared<Qwen4UncachedTileReads>(
            store->container_->fileAccess().opener, nullptr, 1, widestExpertTile(*store->container_));
    }
    for (std::int64_t layer = 0; layer < store->container_->config().numberOfLayers; ++layer) {
        store->loadResident(Qwen4Manifest::layerUnit(layer));
    }
    return store;
}

Qwen4ExpertStore::~Qwen4ExpertStore() { shutdown(); }

std::optional<UncachedRouteCounts> Qwen4ExpertStore::uncachedRoutes() const {
    if (!uncachedReads_) return std::nullopt;
    return uncachedReads_->routes();
}

void Qwen4ExpertStore::shutdown() {
    if (pool_) pool_->shutdown();
}

const QuantizedTileContainer::Layout& Qwen4ExpertStore::layout(const std::string& unit,
                                                               Qwen4ExpertProjection projection) const {
    const auto& layouts = container_->expertLayouts();
    const auto found = layouts.find(unit);
    const auto entry = found == layouts.end() ? std::nullopt : std::optional(found->second.find(projection));
    if (!entry || *entry == found->second.end()) {
        throw artifactError(unit + " has no " + std::string(rawValue(projection)) + " tiles");
    }
    return (*entry)->second;
}

DeepSeekV41ExpertTilePool::Request Qwen4ExpertStore::tileRequest(const std::string& unit,
                                                                 Qwen4ExpertProjection projection,
                                                                 std::int64_t expert) const {
    const QuantizedTileContainer::Layout& tiles = layout(unit, projection);
    if (expert < 0 || expert >= tiles.tileCount) {
        throw operatorInputError("expert " + std::to_string(expert) + " is outside 0..<" +
                                 std::to_string(tiles.tileCount));
    }
    const Qwen4Manifest::File& file = container_->manifest().tileFile(unit, rawValue(projection));
    if (!pool_) throw Qwen4Error::configuration("no expert pool");
    const TileSizes sizes = tileSizes(unit, tiles);
    DeepSeekV41ExpertTilePool::Request request;
    request.key = {unit, poolProjection(projection), expert, std::nullopt};
    request.fileReference = container_->path(file.path);
    request.tileOffset = tileOffset(tiles, expert, unit);
    request.tileStride = tiles.tileStride;
    request.packedOffsetInTile = 0;
    request.packedBytes = sizes.packed;
    request.scaleOffsetInTile = tiles.scaleOffsetInTile;
    request.scaleBytes = 2 * sizes.scales;
    return request;
}

void Qwen4ExpertStore::scheduleExpertReads(const std::string& unit, const std::vector<std::int64_t>& experts) const {
    scheduleProjections(unit, experts,
                        {allQwen4ExpertProjections[0], allQwen4ExpertProjections[1], allQwen4ExpertProjections[2]});
}

void Qwen4ExpertStore::scheduleChosenExperts(const std::string& unit, const std::vector<std::int64_t>& experts) const {
    if (!pool_) return;
    std::vector<DeepSeekV41ExpertTilePool::Request> requests;
    for (const std::int64_t expert : experts) {
        for (const Qwen4ExpertProjection projection : allQwen4ExpertProjections) {
            requests.push_back(tileRequest(unit, projection, expert));
        }
    }
    pool_->schedule(requests);
}

void Qwen4ExpertStore::scheduleProjections(const std::string& unit, const std::vector<std::int64_t>& experts,
                                           const std::vector<Qwen4ExpertProjection>& projections) const {
    if (!pool_) return;
    std::vector<std::int64_t> ascending = experts;
    std::sort(ascending.begin(), ascending.end());
    std::vector<DeepSeekV41ExpertTilePool::Request> requests;
    for (const Qwen4ExpertProjection projection : projections) {
        for (const std::int64_t expert : ascending) requests.push_back(tileRequest(unit, projection, expert));
    }
    pool_->schedule(requests);
}

Qwen4ExpertStore::Stacked Qwen4ExpertStore::stack(const std::string& unit, const std::vector<std::int64_t>& experts,
                                                  Qwen4ExpertStackProfile* profile) const {
    if (experts.empty()) throw operatorInputError("no experts to stack");
    if (!pool_) {
        const auto found = resident_.find(unit);
        if (found == resident_.end()) throw artifactError(unit + " has no gate tiles");
        std::map<std::int64_t, std::int32_t> rows;
        for (const std::int64_t expert : experts) {
            if (expert < 0 || expert > INT32_MAX) {
                throw operatorInputError("expert " + std::to_string(expert) + " has no 32-bit row");
            }
            if (expert >= found->second.gate.experts().value_or(0)) {
                throw operatorInputError("expert " + std::to_string(expert) + " is outside 0..<" +
                                         std::to_string(found->second.gate.experts().value_or(0)));
            }
            rows[expert] = static_cast<std::int32_t>(expert);
        }
        return {found->second, std::move(rows)};
    }
    if (experts.size() > static_cast<std::size_t>(INT32_MAX)) throw operatorInputError("too many experts to stack");
    AffineWeights gate = stackProjection(unit, Qwen4ExpertProjection::gate, experts, profile);
    // The gate tiles are copied out and may make way: whatever of the other two projections a
    // schedule left out for want of slots starts reading now rather than on demand later (tiles
    // already held or in flight are not asked for again).
    scheduleProjections(unit, experts, {Qwen4ExpertProjection::up, Qwen4ExpertProjection::down});
    AffineWeights up = stackProjection(unit, Qwen4ExpertProjection::up, experts, profile);
    AffineWeights down = stackProjection(unit, Qwen4ExpertProjection::down, experts, profile);
    std::map<std::int64_t, std::int32_t> rows;
    for (std::size_t position = 0; position < experts.size(); ++position) {
        rows[experts[position]] = static_cast<std::int32_t>(position);
    }
    return {Qwen4MoE::ExpertStacks(std::move(gate), std::move(up), std::move(down)), std::move(rows)};
}

AffineWeights Qwen4ExpertStore::stackProjection(const std::string& unit, Qwen4ExpertProjection projection,
                                                const std::vector<std::int64_t>& experts,
                                                Qwen4ExpertStackProfile* profile) const {
    const QuantizedTileContainer::Layout& tiles = layout(unit, projection);
    const TileSizes sizes = tileSizes(unit, tiles);
    const auto n = static_cast<std::int64_t>(experts.size());
    const std::uint64_t allocating = profile ? MonotonicClock::nowNanoseconds() : 0;
    // One operand buffer holds the stack's packed codes, then its scales, then its biases. The
    // pool keeps a few given back by earlier stacks, so that a stack usually lands in memory that
    // is already mapped rather than faulting in fresh pages.
    const std::int64_t packedBytes = checkedBytes(n, sizes.packed, unit);
    const std::int64_t scaleBytes = checkedBytes(n, sizes.scales, unit);
    const auto total = checkedAdd<std::int64_t>(packedBytes, checkedBytes(2, scaleBytes, unit));
    if (!total) throw artifactError(unit + ": a stack of " + std::to_string(n) + " experts leaves 64 bits");
    auto operand = std::make_shared<OperandHold>(pool_, pool_->takeOperandBuffer(std::max<std::int64_t>(*total, 1)));
    std::byte* const packed = operand->buffer->pointer();
    std::byte* const scales = packed + packedBytes;
    std::byte* const biases = scales + scaleBytes;
    std::uint64_t copyNanoseconds = profile ? MonotonicClock::nowNanoseconds() - allocating : 0;
    std::uint64_t waitNanoseconds = 0;
    if (profile) profile->addTileRequests(n);

    // Visit the file in ascending offset order.
    std::vector<std::size_t> order(experts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&experts](std::size_t a, std::size_t b) { return experts[a] < experts[b]; });
    for (const std::size_t position : order) {
        const DeepSeekV41ExpertTilePool::Request request = tileRequest(unit, projection, experts[position]);
        const std::uint64_t asked = profile ? MonotonicClock::nowNanoseconds() : 0;
        pool_->withEntry(request, [&](std::span<const std::byte> bytes) {
            const std::uint64_t copying = profile ? MonotonicClock::nowNanoseconds() : 0;
            waitNanoseconds += copying - asked;
            if (static_cast<std::int64_t>(bytes.size()) != tiles.tileStride) {
                throw artifactError("the pool handed " + std::to_string(bytes.size()) + " bytes for a " +
                                    std::to_string(tiles.tileStride) + "-byte tile");
            }
            const auto k = static_cast<std::int64_t>(position);
            std::memcpy(packed + k * sizes.packed, bytes.data(), static_cast<std::size_t>(sizes.packed));
            std::memcpy(scales + k * sizes.scales, bytes.data() + sizes.packed, static_cast<std::size_t>(sizes.scales));
            std::memcpy(biases + k * sizes.scales, bytes.data() + sizes.packed + sizes.scales,
                        static_cast<std::size_t>(sizes.scales));
            if (profile) copyNanoseconds += MonotonicClock::nowNanoseconds() - copying;
        });
    }
    if (profile) {
        profile->addExpertWait(waitNanoseconds);
        profile->addExpertCopy(copyNanoseconds);
    }
    // Each array gives back its hold; the buffer returns to the pool with the last one.
    const auto giveBack = [operand]() mutable { operand.reset(); };
    return AffineWeights::makeArrays(packed, scales, biases, tensor::bfloat16, n, tiles.geometry.rows,
                                     tiles.geometry.cols, tiles.geometry.groupSize, tiles.geometry.bits, giveBack,
                                     giveBack, giveBack);
}

AffineWeights Qwen4ExpertStore::heldExpert(const std::string& unit, Qwen4ExpertProjection projection,
                                           std::int64_t expert, Qwen4ExpertStackProfile* profile) const {
    if (!pool_) throw Qwen4Error::configuration("no expert pool");
    const QuantizedTileContainer::Layout& tiles = layout(unit, projection);
    const TileSizes sizes = tileSizes(unit, tiles);
    const DeepSeekV41ExpertTilePool::Request request = tileRequest(unit, projection, expert);
    const std::uint64_t asked = profile ? MonotonicClock::nowNanoseconds() : 0;
    DeepSeekV41ExpertTilePool::HeldEntry held = pool_->holdEntry(request);
    if (profile) {
        profile->addTileRequests(1);
        profile->addExpertWait(MonotonicClock::nowNanoseconds() - asked);
    }
    if (static_cast<std::int64_t>(held.bytes.size()) != tiles.tileStride) {
        throw artifactError("the pool handed " + std::to_string(held.bytes.size()) + " bytes for a " +
                            std::to_string(tiles.tileStride) + "-byte tile");
    }
    // The arrays only read the entry; the bridge takes mutable pointers.
    auto* const base = const_cast<std::byte*>(held.bytes.data());
    const auto giveBack = [hold = std::move(held.hold)]() mutable { hold.reset(); };
    return AffineWeights::makeArrays(base, base + sizes.packed, base + sizes.packed + sizes.scales, tensor::bfloat16,
                                     std::nullopt, tiles.geometry.rows, tiles.geometry.cols, tiles.geometry.groupSize,
                                     tiles.geometry.bits, giveBack, giveBack, giveBack);
}

void Qwen4ExpertStore::loadResident(const std::string& unit) {
    std::map<Qwen4ExpertProjection, AffineWeights> stacked;
    for (const Qwen4ExpertProjection projection : allQwen4ExpertProjections) {
        const QuantizedTileContainer::Layout& tiles = layout(unit, projection);
        const Qwen4Manifest::File& file = container_->manifest().tileFile(unit, rawValue(projection));
        const std::string path = container_->path(file.path);
        const TileSizes sizes = tileSizes(unit, tiles);
        const std::int64_t n = tiles.tileCount;
        Block packed(checkedBytes(n, sizes.packed, unit));
        Block scales(checkedBytes(n, sizes.scales, unit));
        Block biases(checkedBytes(n, sizes.scales, unit));
        const std::int64_t readBytes = std::max<std::int64_t>(
            readAlignment, (tiles.tileStride + readAlignment - 1) / readAlignment * readAlignment);
        std::unique_ptr<std::byte, decltype(&std::free)> buffer(
            static_cast<std::byte*>(std::aligned_alloc(readAlignment, static_cast<std::size_t>(readBytes))),
            &std::free);
        if (!buffer) throw std::bad_alloc();
        std::optional<sequence_file_io::FileDescriptor> descriptor;
        if (!uncachedReads_) descriptor.emplace(container_->fileAccess().open(path));
        for (std::int64_t tile = 0; tile < n; ++tile) {
            if (uncachedReads_) {
                // The whole tile, its digest checked, around the page cache.
                DeepSeekV41ExpertTilePool::Request request;
                request.key = {unit, poolProjection(projection), tile, std::nullopt};
                request.fileReference = path;
                request.tileOffset = tileOffset(tiles, tile, unit);
                request.tileStride = tiles.tileStride;
                uncachedReads_->read(request, true, buffer.get(), tiles.tileStride);
            } else {
                v41experts::readExactly(descriptor->get(), path, tileOffset(tiles, tile, unit), tiles.tileStride,
                                        buffer.get(), {});
                TileDigestPolicy::verifyTile(
                    {reinterpret_cast<const std::uint8_t*>(buffer.get()), static_cast<std::size_t>(tiles.tileStride)},
                    tiles, tile);
            }
            readAccounting_->recordExpertRead(static_cast<std::uint64_t>(tiles.tileStride));
            std::memcpy(packed.memory + tile * sizes.packed, buffer.get(), static_cast<std::size_t>(sizes.packed));
            std::memcpy(scales.memory + tile * sizes.scales, buffer.get() + sizes.packed,
                        static_cast<std::size_t>(sizes.scales));
            std::memcpy(biases.memory + tile * sizes.scales, buffer.get() + sizes.packed + sizes.scales,
                        static_cast<std::size_t>(sizes.scales));
        }
        stacked.emplace(projection, stackedWeights(packed, scales, biases, n, tiles));
    }
    Qwen4MoE::ExpertStacks stacks(stacked.at(Qwen4ExpertProjection::gate), stacked.at(Qwen4ExpertProjection::up),
                                  stacked.at(Qwen4ExpertProjection::down));
    tensor::eval(std::vector<tensor::array>{stacks.gate.packed(), stacks.gate.scales(), stacks.gate.biases(),
                                            stacks.up.packed(), stacks.up.scales(), stacks.up.biases(),
                                            stacks.down.packed(), stacks.down.scales(), stacks.down.biases()});
    resident_.emplace(unit, std::move(stacks));
}

std::int64_t Qwen4ExpertStore::residentBytes() const {
    std::int64_t total = 0;
    const auto add = [&total](const AffineWeights& weights) {
        for (const tensor::array* array : {&weights.packed(), &weights.scales(), &weights.biases()}) {
            const auto sum = checkedAdd<std::int64_t>(total, static_cast<std::int64_t>(array->nbytes()));
            if (!sum) throw artifactError("the resident experts' bytes leave 64 bits");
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
