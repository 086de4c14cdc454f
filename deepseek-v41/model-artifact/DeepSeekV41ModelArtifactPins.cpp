// The pin plan (resident expert stacks, pinned blocks with their Engram tables, the resident output
// head), the counting phase of the expert reads, and release. Pins are copied out of their reads,
// so that nothing pinned stays in the read arena. The resident head is read window by window into
// one buffer that becomes a single array without a copy, so the head is held once, never twice
// while joining.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "array-bridge/fp8/BlockFP8ScaleExpansion.hpp"
#include "array-bridge/weights/WrappedBuffers.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/DeepSeekV41ResidentExperts.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "storage/core/AlignedBuffer.hpp"

namespace corvane {

using v41::artifactError;

namespace {

// Fills an artifact's pins, measures its expert reads by phase and tears it down again. Each pin
// is read without lock_ held, then put in place under the lock together with its byte and read
// counts, so readers see a whole pin or none. Expert reads made for pins are kept in a count of
// their own, which expertReads subtracts so that the phase tallies hold streamed reads. release
// first refuses new work, then drops staged reads and pins, and shuts the read pipeline down last.
// The cancellation check runs between units of work and stops the plan by throwing.
void checkModelArtifactPins(const DeepSeekV41ModelArtifact::CancellationCheck& cancellationCheck) {
    if (cancellationCheck) cancellationCheck();
}

}  // namespace

// Works in four steps: expert stacks, blocks, Engram tables, head. A throw in a later step leaves
// the earlier pins held and counted; nothing here rolls them back.
void DeepSeekV41ModelArtifact::applyPinPlan(
    const std::set<std::int64_t>& pinnedBlocks, bool pinsHead,
    const std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>>& residentExperts,
    const std::optional<std::set<std::int64_t>>& engramTables) {
    requireServing();
    const std::int64_t blockCount = static_cast<std::int64_t>(blocks_.size());
    // Expert stacks must come before the pinned blocks: assemble builds each block's expert source
    // through routedExpertSource, which takes what residentStacks_ holds at that moment. With the
    // order reversed, a pinned block would keep a source without its resident stacks.
    for (const auto& [block, projections] : residentExperts) {
        // An entry with no projections asks for nothing, so it is passed over before its block
        // number is even checked.
        if (projections.empty()) continue;
        checkModelArtifactPins(cancellationCheck_);
        if (block < 0 || block >= blockCount || blocks_[static_cast<std::size_t>(block)]->expertCount() == 0) {
            throw artifactError("the pin plan holds routed experts of block " + std::to_string(block) +
                                ", which this artifact has not");
        }
        const DeepSeekV41BlockArtifact& unit = *blocks_[static_cast<std::size_t>(block)];
        const std::int64_t perRun = std::max<std::int64_t>(config_.blockExpertsPerToken(block), 1);
        std::map<DeepSeekV41ExpertProjection, MXFP4Weights> stacks;
        std::uint64_t bytes = 0;
        std::int64_t reads = 0;
        for (const DeepSeekV41ExpertProjection projection : projections) {
            checkModelArtifactPins(cancellationCheck_);
            std::uint64_t reserved = 0;
            stacks.emplace(projection,
                           DeepSeekV41ResidentExperts::readStack(unit, projection, verifiesTileDigests_, perRun,
                                                                 expertPriority(block), reserved, reads));
            // Compares against the room left, since adding first would wrap: with bytes at 5 below
            // the maximum, a reserved of 5 still fits and 6 throws.
            if (reserved > std::numeric_limits<std::uint64_t>::max() - bytes) {
                throw DeepSeekV41Error::configuration("block " + std::to_string(block) +
                                                      "'s resident experts exceed UInt64.max");
            }
            bytes += reserved;
        }
        // Taken once all projections of the block are read, so a failed read publishes none of
        // them. The byte and read counts change under the same guard as the stacks they describe.
        const std::lock_guard guard(lock_);
        residentStacks_[block] = std::move(stacks);
        residentExpertTierBytes_ += bytes;
        residentExpertReservedBytes_ += bytes;
        residentExpertReads_ += reads;
    }

    for (const std::int64_t block : pinnedBlocks) {
        checkModelArtifactPins(cancellationCheck_);
        if (block < 0 || block >= blockCount) {
            throw artifactError("the pin plan names block " + std::to_string(block) + ", which this artifact has not");
        }
        // Passing true asks assemble for copies, so the pin does not hold on to its reads. lock_
        // must not be held here, as assemble reaches routedExpertSource, which takes it.
        DeepSeekV41BlockWeights weights =
            BlockFP8ScaleExpansion::scratch.withValue(scaleScratch_, [&] { return assemble(block, true); });
        const std::uint64_t resident = blocks_[static_cast<std::size_t>(block)]->pinnedResidentBytes();
        const std::lock_guard guard(lock_);
        pinnedBlocks_.insert_or_assign(block, std::move(weights));
        pinnedTierBytes_ += resident;
    }

    // Without an explicit set the tables follow the pinned blocks. An explicit set replaces that
    // default altogether: an empty one holds no table even when blocks are pinned, and one naming
    // block 5 holds its table whether or not block 5 is pinned.
    for (const std::int64_t block : engramTables.value_or(pinnedBlocks)) {
        checkModelArtifactPins(cancellationCheck_);
        if (block < 0 || block >= blockCount) {
            throw artifactError("the pin plan holds the Engram table of block " + std::to_string(block) +
                                ", which this artifact has not");
        }
        const DeepSeekV41BlockArtifact& unit = *blocks_[static_cast<std::size_t>(block)];
        if (!config_.isEngramBlock(block) || !unit.engram()) {
            // A pinned block without an Engram holds no table; a table asked for by name must exist.
            if (engramTables) {
                throw artifactError("the pin plan holds the Engram table of block " + std::to_string(block) +
                                    ", which has none");
            }
            continue;
        }
        // Held through a shared pointer, so a pass in engramRows that took the table keeps it
        // alive even if release clears the map meanwhile.
        auto table = std::make_shared<const DeepSeekV41BlockArtifact::HeldEngramTable>(
            unit.readEngramTable(&cancellationCheck_));
        const std::uint64_t bytes = table->bytes;
        const std::lock_guard guard(lock_);
        engramTables_.insert_or_assign(block, std::move(table));
        pinnedTierBytes_ += bytes;
    }

    if (pinsHead) {
        checkModelArtifactPins(cancellationCheck_);
        std::optional<tensor::array> head;
        {
            // The inner braces end this charge before lock_ is taken, so waiting for the lock is
            // not charged to the head read.
            const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(),
                                                     DeepSeekV4PhaseAccounting::Phase::outputHeadRead);
            head = residentHead();
        }
        // Counted as the census prices the head: its record's bytes.
        const std::uint64_t headBytes = global_->record("head.weight").bytes;
        const std::lock_guard guard(lock_);
        pinnedHead_ = std::move(head);
        pinnedTierBytes_ += headBytes;
    }
}

// Builds the head as one array of vocabulary rows. head.weight may have more rows than the
// vocabulary, in which case the rest are not read; fewer rows are refused. The upper limit on the
// vocabulary is there because the array's shape is given in 32-bit integers.
tensor::array DeepSeekV41ModelArtifact::residentHead() {
    const std::int64_t vocabulary = config_.vocabularySize;
    const std::int64_t window = std::max<std::int64_t>(headWindowRows_, 1);
    const auto [dtype, shape] = global_->tensorLayout(DeepSeekV41GlobalTensor::head);
    if (shape.size() != 2 || shape[0] < vocabulary || vocabulary < 1 ||
        vocabulary > std::numeric_limits<std::int32_t>::max()) {
        throw artifactError("head.weight of shape [" + std::to_string(shape.empty() ? 0 : shape[0]) +
                            ", ...] cannot serve a vocabulary of " + std::to_string(vocabulary) + " rows");
    }
    const std::int64_t columns = shape[1];
    const auto element = static_cast<std::int64_t>(elementBytes(dtype));
    std::int64_t rowBytes = 0;
    std::int64_t total = 0;
    // Both products are checked before any allocation, so the row offsets computed in the loop
    // below stay within a total known to fit.
    if (__builtin_mul_overflow(columns, element, &rowBytes) || __builtin_mul_overflow(rowBytes, vocabulary, &total)) {
        throw artifactError("head.weight's " + std::to_string(vocabulary) + " rows overflow a byte count");
    }
    const std::int64_t page = systemPageSize();
    // aligned_alloc wants a size that is a multiple of the alignment. With a page of 4096, a total
    // of 10000 becomes 12288, and a total of zero still gets one page.
    const std::int64_t allocated = (std::max<std::int64_t>(total, 1) + page - 1) / page * page;
    void* buffer = std::aligned_alloc(static_cast<std::size_t>(page), static_cast<std::size_t>(allocated));
    if (!buffer) throw std::bad_alloc();
    // The free callback is registered before the loop, whose reads and checks can throw.
    PendingReleases releases({[buffer] { std::free(buffer); }});
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t first = 0; first < vocabulary; first += window) {
        checkModelArtifactPins(cancellationCheck_);
        // The last window may be short: 10 rows in windows of 4 are read as 4, 4 and 2.
        const std::int64_t count = std::min(window, vocabulary - first);
        std::unique_ptr<RowBytes> rows =
            global_->loadRows(DeepSeekV41GlobalTensor::head, first, count, &cancellationCheck_);
        if (!rows->owned()) throw artifactError("a row window was made an array twice");
        // The size and element type must match the layout before the copy, because the destination
        // offset is worked out from rowBytes and not from what was read.
        if (rows->byteCount() != count * rowBytes || rows->dtype() != dtype) {
            throw artifactError("head.weight rows " + std::to_string(first) + " ..< " + std::to_string(first + count) +
                                " read " + std::to_string(rows->byteCount()) + " B; expected " +
                                std::to_string(count * rowBytes));
        }
        std::memcpy(bytes + first * rowBytes, rows->pointer(), static_cast<std::size_t>(rows->byteCount()));
        // Each window is let go once copied and before the next is loaded, so the windows do not
        // pile up beside the full head.
        rows->release();
    }
    tensor::array head = releases.wrap(
        0, buffer, {static_cast<std::int32_t>(vocabulary), static_cast<std::int32_t>(columns)}, arrayDType(dtype));
    // Evaluated before returning, so this work falls inside the charge that applyPinPlan holds
    // open.
    head.eval();
    return head;
}

DeepSeekV41ExpertCountingPhase DeepSeekV41ModelArtifact::countingPhase() const {
    const std::lock_guard guard(lock_);
    return countingPhase_;
}

// Landed expert reads less those made for resident stacks: 120 landed with 20 for pins gives 100.
// The result is 0 when there are no counters, and never negative.
std::int64_t DeepSeekV41ModelArtifact::expertReads() const {
    const std::optional<ReadPipelineCounters> counters = readCounters();
    const std::lock_guard guard(lock_);
    const auto landed = counters ? static_cast<std::int64_t>(counters->kind(ReadKind::expert).landed) : 0;
    return std::max<std::int64_t>(landed - residentExpertReads_, 0);
}

// Closes the running phase's account and opens the next. If the phase began at 4 reads and 10 are
// now counted, the old phase gains 6 and the new one starts from 10. Setting the current phase
// again changes nothing.
void DeepSeekV41ModelArtifact::setCountingPhase(DeepSeekV41ExpertCountingPhase phase) {
    // Called ahead of the guard because expertReads takes lock_ itself.
    const std::int64_t now = expertReads();
    const std::lock_guard guard(lock_);
    if (phase == countingPhase_) return;
    expertReadsByPhase_[static_cast<std::size_t>(countingPhase_)] += now - expertReadsAtPhaseStart_;
    expertReadsAtPhaseStart_ = now;
    countingPhase_ = phase;
}

bool DeepSeekV41ModelArtifact::isReleased() const {
    const std::lock_guard guard(lock_);
    return released_;
}

void DeepSeekV41ModelArtifact::release() {
    {
        const std::lock_guard guard(lock_);
        if (released_) return;
        // Set before any teardown, so requireServing turns new callers away while the rest
        // proceeds, and a second release returns at once.
        released_ = true;
    }
    // Discarding drops the reads staged ahead whichever block they were for.
    waitForReadAhead(std::nullopt, true);
    for (const auto& block : blocks_) block->unstageAll();
    std::shared_ptr<DeepSeekV41UnitReads> reads;
    {
        const std::lock_guard guard(lock_);
        pinnedBlocks_.clear();
        engramTables_.clear();
        pinnedHead_.reset();
        finalNorm_.reset();
        // Keeps one empty map per Engram layer, so an ordinal remains in range and a later row
        // lookup fails with an error of its own.
        engramRows_.assign(config_.engramLayerIDs.size(), {});
        pinnedTierBytes_ = 0;
        residentStacks_.clear();
        residentExpertTierBytes_ = 0;
        // Copied but not cleared, so readPipelineReport still finds the pipeline after release. It
        // is null if no read was ever started, and then there is nothing to account for or shut
        // down.
        reads = reads_;
    }
    scaleScratch_->release();
    if (reads) {
        // The counters are taken before the shutdown, and the route records below all draw on this
        // one snapshot.
        const ReadPipelineCounters counters = reads->pipeline()->counters();
        if (readAccounting_ && reads->pipeline()->configuration().noCache) {
            const auto routes = [&counters](ReadKind kind) {
                UncachedReadRoutes r;
                r.directReadCount = static_cast<std::int64_t>(counters.kind(kind).directReads);
                r.directBytes = counters.kind(kind).directBytes;
                r.cacheDroppedReadCount = static_cast<std::int64_t>(counters.kind(kind).cacheDroppedReads);
                r.cacheDroppedBytes = counters.kind(kind).cacheDroppedBytes;
                return r;
            };
            // The dense side takes one route record a kind (its bytes whole): only the bytes are shown.
            for (const ReadKind kind : {ReadKind::dense, ReadKind::other}) {
                const UncachedReadRoutes r = routes(kind);
                if (r.directReadCount > 0) readAccounting_->recordDeterministicRoute(true, r.directBytes);
                if (r.cacheDroppedReadCount > 0) readAccounting_->recordDeterministicRoute(false, r.cacheDroppedBytes);
            }
            readAccounting_->recordExpertRoutes(routes(ReadKind::expert));
        }
        reads->pipeline()->shutdown("the model artifact was released");
    }
}

}  // namespace corvane
