/*
 * Streams a quantized weight matrix from disk tile by tile, multiplies each tile with the input
 * and joins the results. A run checks its settings, schedules all tiles with the reader, then
 * takes them in the same order: a leased slot is copied or adopted as arrays, its lazy product
 * goes to the grouping object, and evaluation lets go of the tile's memory. Slots are a bounded
 * resource shared by reader and loop, so each lease hold must be given back on every path. The
 * resident functions compute the same product from tiles loaded in full, without pool or reader.
 */
#include "array-bridge/paged/PagedMXFP4Linear.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "array-bridge/paged/GroupedProduct.hpp"
#include "array-bridge/text/BridgeText.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/pool/PagerError.hpp"
#include "storage/reader/TileReader.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/memory/Allocator.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane::PagedMXFP4Linear {
namespace {

using std::to_string;
using Layout = QuantizedTileContainer::Layout;

[[noreturn]] void rejectConfiguration(std::string message) {
    throw PagerError(PagerError::Configuration{std::move(message)});
}

// The array library's buffer-cache limit for the extent of a run; the previous limit
// comes back however the run ends.
class CacheLimitForRun {
public:
    // set_cache_limit returns the limit it replaces, which is what the destructor puts back.
    explicit CacheLimitForRun(std::size_t limit) : previous_(tensor::set_cache_limit(limit)) {}
    ~CacheLimitForRun() { tensor::set_cache_limit(previous_); }
    CacheLimitForRun(const CacheLimitForRun&) = delete;
    CacheLimitForRun& operator=(const CacheLimitForRun&) = delete;

private:
    std::size_t previous_;
};

// Closes the run's reader on every path out of the run.
class ReaderForRun {
public:
    // Takes over the duty to close: the destructor calls close() itself rather than waiting for
    // the last shared_ptr to go, and swallows exceptions because one leaving a destructor during
    // unwinding would end the process.
    explicit ReaderForRun(std::shared_ptr<TileReader> reader) : reader_(std::move(reader)) {}
    ~ReaderForRun() {
        try {
            reader_->close();
        } catch (...) {
            // Closing gives slots back and joins threads; a failure there has no one to go to.
        }
    }
    ReaderForRun(const ReaderForRun&) = delete;
    ReaderForRun& operator=(const ReaderForRun&) = delete;
    TileReader& operator*() const { return *reader_; }
    TileReader* operator->() const { return reader_.get(); }

private:
    std::shared_ptr<TileReader> reader_;
};

// The packed codes start at the tile's first byte; the scales follow at scaleOffsetInTile. The
// span only views the caller's memory.
std::span<const std::byte> packedBytesOf(const std::byte* tile, const Layout& layout) {
    return {tile, static_cast<std::size_t>(layout.geometry.packedBytesPerTile())};
}

std::span<const std::byte> scaleBytesOf(const std::byte* tile, const Layout& layout) {
    return {tile + layout.scaleOffsetInTile, static_cast<std::size_t>(layout.geometry.scaleBytesPerTile())};
}

// The result owns its bytes, so the slot or buffer behind `tile` may be reused as soon as this
// returns.
MXFP4Weights copyTile(const std::byte* tile, const Layout& layout) {
    return MXFP4Weights::fromBytes(packedBytesOf(tile, layout), scaleBytesOf(tile, layout), std::nullopt,
                                   layout.geometry.rows, layout.geometry.cols);
}

// The `true` asks for the transposed weight, so x [M, cols] times a tile of rows by cols gives [M,
// rows]. The nullopt stands for the biases, which this mode does not have. The product is lazy and
// keeps the tile's arrays alive until it is evaluated.
tensor::array tileProduct(const tensor::array& x, const MXFP4Weights& tile) {
    return tensor::quantized_matmul(x, tile.packed(), tile.scales(), std::nullopt, true, MXFP4Weights::groupSize,
                                    MXFP4Weights::bits, "mxfp4");
}

tensor::array groupedMatmul(const tensor::array& x, const std::vector<MXFP4Weights>& tiles, std::int64_t evalEveryK) {
    GroupedProduct product(evalEveryK);
    // The flag on the final tile flushes a short last group; with 5 tiles and K = 4, the fifth
    // would otherwise stay pending and be missing from the output.
    for (std::size_t i = 0; i < tiles.size(); ++i) product.add(tileProduct(x, tiles[i]), i + 1 == tiles.size());
    return *product.output();
}

// The layout of a container the layer can read.
Layout openCanonical(const std::string& containerPath) {
    Layout layout = QuantizedTileContainer::open(containerPath);
    validateContainer(layout);
    return layout;
}

double seconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

}  // namespace

void validateContainer(const Layout& layout) {
    const TileGeometry& g = layout.geometry;
    // The message below spells out every property of the refused tiles, because a mode can differ
    // in just one of them.
    if (g.isCanonicalMXFP4()) return;
    throw TileContainerError::geometryUnsupported(
        "the paged MXFP4 linear layer reads canonical mxfp4 tiles (4 bits, group size 32, uint8-e8m0 scales, one "
        "scale row per weight row); this container's tiles are " +
        std::string(name(g.quantMode)) + " with " + to_string(g.bits) + " bits, group size " + to_string(g.groupSize) +
        ", " + std::string(name(g.scaleDType)) + " scales and " + to_string(g.scaleBlockRows) +
        " weight rows per scale row");
}

void validateInput(const tensor::array& x, const Layout& layout) {
    // The rank is checked first because the next check reads axis 1, which a one-dimensional x
    // does not have.
    if (x.ndim() != 2) {
        throw MXFP4BridgeError::shapeMismatch("x must be [M, inFeatures]; got shape " + BridgeText::shape(x.shape()));
    }
    if (x.shape(1) != layout.geometry.cols) {
        throw MXFP4BridgeError::shapeMismatch("x has " + to_string(x.shape(1)) +
                                              " input features, the container's tiles have " +
                                              to_string(layout.geometry.cols));
    }
}

// The hold count goes from the acquisition's 1 to 3 with the two retains, back to 2 when this
// function returns, and to 0 when both arrays' storage has been freed. Callers must not release
// the lease again afterwards, not even when this throws.
MXFP4Weights adoptTile(const std::shared_ptr<SlotLease>& lease, const Layout& layout) {
    // The acquisition's hold goes once the arrays hold the slot, or at once if they never do.
    struct AcquisitionHold {
        const std::shared_ptr<SlotLease>& lease;
        ~AcquisitionHold() { lease->release(); }
    } acquisition{lease};
    lease->retain();
    try {
        // If this second retain throws, the first one is undone here and the acquisition's hold by
        // the guard's destructor, so no hold is left behind.
        lease->retain();
    } catch (...) {
        lease->release();
        throw;
    }
    std::byte* base = lease->slot().baseAddress();
    // Each callback captures the shared_ptr by value, which keeps the lease object itself alive
    // until that array's storage is freed, long after the caller's own handle is gone.
    return MXFP4Weights::makeArrays(
        base, base + layout.scaleOffsetInTile, std::nullopt, layout.geometry.rows, layout.geometry.cols,
        [lease] { lease->release(); }, [lease] { lease->release(); });
}

Result run(const tensor::array& x, const std::string& containerPath, const Layout& layout,
           const std::shared_ptr<BufferPool>& pool, const PagedLinearConfiguration& configuration) {
    // All checks up to the cache limit come before any global state is touched or the reader is
    // opened, so a refused configuration leaves nothing to undo.
    const PagedReadPlan plan = configuration.readPlan();
    validateContainer(layout);
    validateInput(x, layout);
    // Slots larger than a tile are accepted; the rest of the slot is simply not used by the
    // arrays.
    if (pool->slotBytes() < layout.tileStride) {
        rejectConfiguration("pool slots are " + to_string(pool->slotBytes()) + " bytes, a tile is " +
                            to_string(layout.tileStride));
    }
    // The count must match exactly, because the plan judged read-ahead and evaluation batch
    // against this number of slots.
    if (pool->slotCount() != plan.slotCount) {
        rejectConfiguration("pool has " + to_string(pool->slotCount()) + " slots, the plan assumes " +
                            to_string(plan.slotCount));
    }
    // Cast to size_t below, a negative limit would become an enormous one.
    if (configuration.mlxCacheLimitBytes < 0) {
        rejectConfiguration("mlxCacheLimitBytes " + to_string(configuration.mlxCacheLimitBytes) +
                            " must be at least 0");
    }

    const CacheLimitForRun cacheLimit(static_cast<std::size_t>(configuration.mlxCacheLimitBytes));
    // Emptying the cache and resetting the peak keeps memory use from before the run out of the
    // figures reported for it.
    tensor::clear_cache();
    tensor::reset_peak_memory();

    // Declaration order matters here: locals are destroyed in reverse, so the grouping object
    // declared below drops its pending arrays before the reader closes, and the cache limit is
    // restored last.
    ReaderForRun reader(
        TileReader::openPath(containerPath,
                             TileReaderConfiguration{configuration.queueDepth, plan.readAhead, configuration.noCache,
                                                     configuration.slotAcquireTimeout},
                             pool));
    std::vector<RegionDescriptor> regions;
    regions.reserve(static_cast<std::size_t>(layout.tileCount));
    // Tiles are scheduled in the same order in which the loop acquires them, so read-ahead works
    // on what the loop needs next.
    for (std::int64_t i = 0; i < layout.tileCount; ++i) regions.push_back(layout.region(i, 0));
    reader->schedule(regions);

    // The clock starts after opening and scheduling, so wallSeconds leaves both out.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    GroupedProduct product(plan.evalEveryK);
    std::uint64_t waitNanoseconds = 0;
    std::uint64_t evalNanoseconds = 0;
    std::uint64_t copyNanoseconds = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::uint64_t t0 = MonotonicClock::nowNanoseconds();
        // The time from t0 to t1 is what the compute thread spent waiting for this tile to be
        // ready; the sum becomes computeWaitOnIOSeconds.
        const std::shared_ptr<SlotLease> lease = reader->acquireRegion(regions[i]);
        const std::uint64_t t1 = MonotonicClock::nowNanoseconds();
        std::optional<MXFP4Weights> tile;
        if (configuration.transferMode == BufferTransferMode::copy) {
            const std::uint64_t c0 = MonotonicClock::nowNanoseconds();
            // In copy mode the slot goes back before the product is even built, whether or not the
            // copy succeeds, so the evaluation batch does not keep slots leased. The release is
            // part of the measured copy time.
            try {
                tile = copyTile(lease->slot().baseAddress(), layout);
            } catch (...) {
                lease->release();
                throw;
            }
            lease->release();
            copyNanoseconds += MonotonicClock::nowNanoseconds() - c0;
        } else {
            // No release follows on this path: adoptTile has already given up the acquisition's
            // hold, and the arrays carry the remaining ones.
            tile = adoptTile(lease, layout);
        }
        tensor::array y = tileProduct(x, *tile);
        waitNanoseconds += t1 - t0;
        // Dropping the tile's own handles leaves the pending product as the only holder of
        // its arrays, so an adopted slot returns once its group has been evaluated.
        tile.reset();
        // Moving y in matters as much as the reset above: a handle left here would keep the lazy
        // product, and with it an adopted slot, in use for longer.
        evalNanoseconds += product.add(std::move(y), i + 1 == regions.size());
    }
    evalNanoseconds += product.evaluateAgain();
    const double wallSeconds = MonotonicClock::secondsSince(start);

    // Waiting here lets slots whose arrays were just freed count as returned in the statistics.
    // The wall time is taken before, so this wait is not part of it.
    awaitPoolQuiescence(*pool);
    const TileReaderStatistics readerStatistics = reader->statistics();
    const BufferPoolStatistics poolStatistics = pool->statistics();
    // These figures are read while the running output is still held, so the active bytes include
    // it.
    const auto mlxPeak = static_cast<std::int64_t>(tensor::get_peak_memory());
    const auto mlxActive = static_cast<std::int64_t>(tensor::get_active_memory());
    const auto mlxCache = static_cast<std::int64_t>(tensor::get_cache_memory());
    const std::optional<MemoryUsage> residentNow = MemoryUsage::current();
    const std::optional<MemoryUsage> residentPeak = MemoryUsage::current();

    PagedLinearReport report;
    report.tileCount = layout.tileCount;
    report.tileRows = layout.geometry.rows;
    report.tileCols = layout.geometry.cols;
    report.totalRows = layout.totalRows();
    report.tileBytes = layout.tileStride;
    report.containerBytes = layout.fileBytes();
    report.slotCount = plan.slotCount;
    report.queueDepth = configuration.queueDepth;
    report.readAhead = plan.readAhead;
    report.evalEveryK = plan.evalEveryK;
    report.budgetBytes = pool->configuration().budgetBytes();
    report.noCache = configuration.noCache;
    report.mlxCacheLimitBytes = configuration.mlxCacheLimitBytes;
    report.transferMode = configuration.transferMode;
    report.readCount = readerStatistics.readCount;
    report.bytesRead = readerStatistics.bytesRead;
    report.shortReadCount = readerStatistics.shortReadCount;
    report.readLatency = readerStatistics.latency;
    report.wallSeconds = wallSeconds;
    report.computeWaitOnIOSeconds = seconds(waitNanoseconds);
    report.readerWaitOnSlotSeconds = readerStatistics.slotWaitSeconds;
    report.evalSeconds = seconds(evalNanoseconds);
    report.copySeconds = seconds(copyNanoseconds);
    report.pool = poolStatistics;
    // The peak is counted in slots and converted: 3 slots in use at once with slots of 16384 bytes
    // give 49152, even if a tile fills only part of its slot.
    report.poolPeakBytes = poolStatistics.peakInUseSlots * poolStatistics.slotBytes;
    report.mlxPeakBytes = mlxPeak;
    report.mlxActiveBytesAtEnd = mlxActive;
    report.mlxCacheBytesAtEnd = mlxCache;
    // When no snapshot is available the field stays absent, which differs from a reported 0.
    if (residentNow) report.processResidentBytes = residentNow->residentBytes;
    if (residentPeak) report.processPeakResidentBytes = residentPeak->peakResidentBytes;
    return Result{*product.output(), std::move(report)};
}

Result run(const tensor::array& x, const std::string& containerPath, const PagedLinearConfiguration& configuration) {
    const Layout layout = QuantizedTileContainer::open(containerPath);
    const PagedReadPlan plan = configuration.readPlan();
    // The other overload repeats these checks, but doing them here refuses a bad container or
    // input before memory for the pool is requested.
    validateContainer(layout);
    validateInput(x, layout);
    // Slot count and slot size come straight from the plan and the layout, so the other overload's
    // pool checks hold. The alignment is at least 16384: a system with 4096-byte pages gets 16384,
    // one with 65536-byte pages gets 65536.
    BufferPoolConfiguration poolConfiguration(
        plan.slotCount, layout.tileStride, std::max<std::int64_t>(systemPageSize(), 16384), CachePolicy::none(), false);
    const std::shared_ptr<BufferPool> pool = BufferPool::create(poolConfiguration);
    // Declared after the pool, so its destructor runs while the pool still exists; by then the
    // inner run has returned or thrown and its reader has been closed.
    struct DropCachedSlots {
        BufferPool& pool;
        ~DropCachedSlots() { pool.dropCachedSlots(); }
    } dropCached{*pool};
    return run(x, containerPath, layout, pool, configuration);
}

std::vector<MXFP4Weights> loadResidentTiles(const std::string& containerPath, const Layout& layout) {
    const int fd = openRetrying(containerPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError::fromErrno("open", containerPath, errno);
    // The guard is in place before the first read, so the descriptor is closed on errors as well
    // as on success.
    struct CloseIgnoringErrors {
        int fd;
        ~CloseIgnoringErrors() { ::close(fd); }
    } closer{fd};
    std::vector<MXFP4Weights> tiles;
    tiles.reserve(static_cast<std::size_t>(layout.tileCount));
    // One buffer serves every tile in turn, which works only because copyTile copies the bytes out
    // before the next read overwrites them.
    AlignedBuffer buffer(layout.tileStride);
    for (std::int64_t i = 0; i < layout.tileCount; ++i) {
        const std::uint64_t offset = layout.tileOffset(i);
        const PositionalTransfer transfer =
            preadFull(fd, buffer.pointer(), static_cast<std::size_t>(layout.tileStride), offset);
        // An error number is judged before the byte count, since a failed read is usually short as
        // well. A short read without an error means the file ended inside this tile.
        if (transfer.errorNumber != 0) throw FileError::fromErrno("pread", containerPath, transfer.errorNumber);
        if (transfer.bytes < static_cast<std::size_t>(layout.tileStride)) {
            throw TileContainerError::truncated(containerPath, layout.fileBytes(), offset);
        }
        tiles.push_back(copyTile(buffer.pointer(), layout));
    }
    return tiles;
}

tensor::array residentGrouped(const tensor::array& x, const std::string& containerPath, std::int64_t evalEveryK) {
    const Layout layout = openCanonical(containerPath);
    validateInput(x, layout);
    // Using the same grouping class as the paged run makes the two comparable: the same products
    // and the same joins, only without streaming.
    return groupedMatmul(x, loadResidentTiles(containerPath, layout), evalEveryK);
}

tensor::array reference(const tensor::array& x, const std::string& containerPath) {
    const Layout layout = openCanonical(containerPath);
    validateInput(x, layout);
    const std::vector<MXFP4Weights> tiles = loadResidentTiles(containerPath, layout);
    std::vector<tensor::array> packed;
    std::vector<tensor::array> scales;
    for (const MXFP4Weights& tile : tiles) {
        packed.push_back(tile.packed());
        scales.push_back(tile.scales());
    }
    // Tiles are bands of output rows, so codes and scales are each joined on axis 0. Three tiles
    // of 64 rows make one matrix of 192 rows, whose single product [M, 192] corresponds to three
    // [M, 64] outputs joined on the last axis.
    const MXFP4Weights whole(tensor::concatenate(std::move(packed), 0), tensor::concatenate(std::move(scales), 0));
    tensor::array y = tileProduct(x, whole);
    tensor::eval(y);
    return y;
}

// Running out of time is not an error: the function returns normally with slots still in use, and
// the caller is not told. An idle pool returns at once without sleeping.
void awaitPoolQuiescence(const BufferPool& pool, double seconds) {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::duration<double>(seconds);
    while (pool.census().inUse() >= 1) {
        if (std::chrono::system_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

}  // namespace corvane::PagedMXFP4Linear
