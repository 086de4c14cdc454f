// The pin plan (resident expert slabs, pinned blocks, the resident output head), the counting phase
// of the expert caches, and release. The resident head is read window by window into one buffer that
// becomes a single array without a copy, so the head is held once, never twice while joining.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "array-bridge/fp8/BlockFP8ScaleExpansion.hpp"
#include "array-bridge/weights/WrappedBuffers.hpp"
#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabRead.hpp"
#include "deepseek-v41/experts/DeepSeekV41ResidentExperts.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "deepseek-v41/model-artifact/ModelArtifactTiming.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "storage/core/AlignedBuffer.hpp"

namespace corvane {

using v41::artifactError;
using v41timing::GPUBaseline;

namespace {

void checkModelArtifactPins(const DeepSeekV41ModelArtifact::CancellationCheck& cancellationCheck) {
    if (cancellationCheck) cancellationCheck();
}

}  // namespace

void DeepSeekV41ModelArtifact::applyPinPlan(
    const std::set<std::int64_t>& pinnedBlocks, bool pinsHead,
    const std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>>& residentExperts) {
    requireServing();
    const std::int64_t blockCount = static_cast<std::int64_t>(blocks_.size());
    const std::int64_t page = systemPageSize();
    for (const auto& [block, projections] : residentExperts) {
        if (projections.empty()) continue;
        checkModelArtifactPins(cancellationCheck_);
        if (block < 0 || block >= blockCount || blocks_[static_cast<std::size_t>(block)]->expertCount() == 0) {
            throw artifactError("the pin plan holds routed experts of block " + std::to_string(block) +
                                ", which this artifact has not");
        }
        const DeepSeekV41BlockArtifact& unit = *blocks_[static_cast<std::size_t>(block)];
        const std::int64_t count = unit.expertCount();
        const std::int64_t tiles = unit.expertTileCount(DeepSeekV41ExpertProjection::gate);
        const std::int64_t perTile = (count != 0 && tiles > 0 && count >= tiles) ? count / tiles : 1;
        const std::int64_t members = std::max<std::int64_t>(perTile, 1);
        std::uint64_t bytes = 0;
        for (const DeepSeekV41ExpertProjection projection : projections) {
            const DeepSeekV41ExpertPlacement placement = unit.placement(0, projection);
            const std::optional<std::uint64_t> reserved = DeepSeekV41ResidentExperts::reservedBytes(
                count, members, verifiesTileDigests_, placement.packedBytes, placement.scaleBytes, page);
            if (!reserved || *reserved > std::numeric_limits<std::uint64_t>::max() - bytes) {
                throw DeepSeekV41Error::configuration("block " + std::to_string(block) +
                                                      "'s resident experts exceed UInt64.max");
            }
            bytes += *reserved;
        }
        const std::int64_t slots = DeepSeekV41ResidentExperts::slotCount(count, members, verifiesTileDigests_);
        if (slots < 1 || expertQueueDepth_ < 1 || perTile < 1) {
            throw DeepSeekV41Error(DeepSeekV41Error::Experts{
                "an expert slab needs at least one slot, one worker and one expert a tile; got " +
                std::to_string(slots) + ", " + std::to_string(expertQueueDepth_) + " and " + std::to_string(perTile)});
        }
        DeepSeekV41ExpertSlabPool::Options options;
        options.slotsPerProjection = slots;
        options.expertsPerTile = members;
        options.workers = expertQueueDepth_;
        options.verifiesTileDigests = verifiesTileDigests_;
        options.fill = DeepSeekV41ExpertSlabRead::fill(fileAccess_, profile_ ? profile_->readTimings() : nullptr);
        options.readAccounting = readAccounting_;
        options.phaseAccounting = phaseAccounting_;
        std::shared_ptr<DeepSeekV41ExpertSlabPool> slab = DeepSeekV41ExpertSlabPool::make(std::move(options));
        slab->setPhase(countingPhase());
        const std::lock_guard guard(lock_);
        residentExpertPools_[block] = std::move(slab);
        residentExpertProjections_[block] = projections;
        residentExpertTierBytes_ += bytes;
    }

    for (const std::int64_t block : pinnedBlocks) {
        checkModelArtifactPins(cancellationCheck_);
        if (block < 0 || block >= blockCount) {
            throw artifactError("the pin plan names block " + std::to_string(block) + ", which this artifact has not");
        }
        DeepSeekV41BlockWeights weights =
            BlockFP8ScaleExpansion::scratch.withValue(scaleScratch_, [&] { return assemble(block); });
        const std::uint64_t resident = blocks_[static_cast<std::size_t>(block)]->denseResidentBytes();
        const std::lock_guard guard(lock_);
        pinnedBlocks_.insert_or_assign(block, std::move(weights));
        pinnedTierBytes_ += resident;
    }

    if (pinsHead) {
        checkModelArtifactPins(cancellationCheck_);
        const GPUBaseline baseline(phaseAccounting_.get());
        std::optional<tensor::array> head;
        try {
            head = residentHead();
        } catch (...) {
            baseline.charge(DeepSeekV4PhaseAccounting::Phase::outputHeadRead);
            throw;
        }
        baseline.charge(DeepSeekV4PhaseAccounting::Phase::outputHeadRead);
        const std::lock_guard guard(lock_);
        pinnedHead_ = std::move(head);
        pinnedTierBytes_ +=
            static_cast<std::uint64_t>(config_.hiddenSize) * static_cast<std::uint64_t>(config_.vocabularySize) * 2;
    }
}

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
    const std::int64_t element = dtype == DeepSeekV41PlainDType::float32 ? 4 : 2;
    std::int64_t rowBytes = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(columns, element, &rowBytes) || __builtin_mul_overflow(rowBytes, vocabulary, &total)) {
        throw artifactError("head.weight's " + std::to_string(vocabulary) + " rows overflow a byte count");
    }
    const std::int64_t page = systemPageSize();
    const std::int64_t allocated = (std::max<std::int64_t>(total, 1) + page - 1) / page * page;
    void* buffer = std::aligned_alloc(static_cast<std::size_t>(page), static_cast<std::size_t>(allocated));
    if (!buffer) throw std::bad_alloc();
    PendingReleases releases({[buffer] { std::free(buffer); }});
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t first = 0; first < vocabulary; first += window) {
        checkModelArtifactPins(cancellationCheck_);
        const std::int64_t count = std::min(window, vocabulary - first);
        std::unique_ptr<RowBytes> rows =
            global_->loadRows(DeepSeekV41GlobalTensor::head, first, count, &cancellationCheck_);
        if (!rows->owned()) throw artifactError("a row window was made an array twice");
        if (rows->byteCount() != count * rowBytes || rows->dtype() != dtype) {
            throw artifactError("head.weight rows " + std::to_string(first) + " ..< " + std::to_string(first + count) +
                                " read " + std::to_string(rows->byteCount()) + " B; expected " +
                                std::to_string(count * rowBytes));
        }
        std::memcpy(bytes + first * rowBytes, rows->pointer(), static_cast<std::size_t>(rows->byteCount()));
        rows->release();
    }
    tensor::array head =
        releases.wrap(0, buffer, {static_cast<std::int32_t>(vocabulary), static_cast<std::int32_t>(columns)},
                      element == 4 ? tensor::float32 : tensor::bfloat16);
    head.eval();
    return head;
}

DeepSeekV41ExpertCountingPhase DeepSeekV41ModelArtifact::countingPhase() const {
    return slabPool_ ? slabPool_->phase() : expertPool_->phase();
}

void DeepSeekV41ModelArtifact::setCountingPhase(DeepSeekV41ExpertCountingPhase phase) {
    expertPool_->setPhase(phase);
    if (slabPool_) slabPool_->setPhase(phase);
    for (const auto& slab : residentSlabs()) slab->setPhase(phase);
}

std::vector<std::shared_ptr<DeepSeekV41ExpertSlabPool>> DeepSeekV41ModelArtifact::residentSlabs() const {
    const std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<DeepSeekV41ExpertSlabPool>> slabs;
    for (const auto& entry : residentExpertPools_) slabs.push_back(entry.second);
    return slabs;
}

bool DeepSeekV41ModelArtifact::isReleased() const {
    const std::lock_guard guard(lock_);
    return released_;
}

void DeepSeekV41ModelArtifact::release() {
    {
        const std::lock_guard guard(lock_);
        if (released_) return;
        released_ = true;
    }
    waitForReadAhead(std::nullopt, true);
    std::vector<std::shared_ptr<DeepSeekV41ExpertSlabPool>> resident;
    {
        const std::lock_guard guard(lock_);
        pinnedBlocks_.clear();
        pinnedHead_.reset();
        finalNorm_.reset();
        engramRows_.assign(config_.engramLayerIDs.size(), {});
        pinnedTierBytes_ = 0;
        for (auto& entry : residentExpertPools_) resident.push_back(std::move(entry.second));
        residentExpertPools_.clear();
        residentExpertProjections_.clear();
        residentExpertTierBytes_ = 0;
    }
    for (const auto& slab : resident) slab->shutdown();
    expertPool_->shutdown();
    if (slabPool_) slabPool_->shutdown();
    scaleScratch_->release();
    if (expertUncachedReads_) {
        if (readAccounting_) readAccounting_->recordExpertRoutes(expertUncachedReads_->routes());
        expertUncachedReads_->clear();
    }
}

}  // namespace corvane
