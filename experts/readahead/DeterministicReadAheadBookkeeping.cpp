/*
 * Carries the decode thread through one cycle per layer. fetchLayer collects the copy that
 * scheduleNext staged during the layer before, takeTensor moves tensors out of it or reads them
 * from the source, and releaseLayer writes off the remainder. Collected bytes enter
 * heldStagedBytes_ and leave it for either materialisedBytes_ or discardedBytes_, which lets
 * metrics() set them against the stager's own staged count. At depth 0 there is no stager, so
 * scheduling does nothing and takeTensor goes straight to the source.
 */
#include "experts/readahead/DeterministicReadAheadBookkeeping.hpp"

#include <utility>

#include "experts/common/StickyByteCounters.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/pipeline/ReadRefusal.hpp"

namespace corvane {

// The wait table gets one slot per layer, so fetchLayer can index it by any layer that passed its
// range check. A negative layer count is raised to 0 before the cast, which would otherwise turn
// it into a huge size.
DeterministicReadAheadBookkeeping::DeterministicReadAheadBookkeeping(DeterministicReadAheadConfiguration configuration,
                                                                     DeterministicLayerSource& source,
                                                                     const PinnedLayerCache* pins)
    : configuration_(configuration),
      source_(source),
      pins_(pins),
      waitSecondsByLayer_(static_cast<std::size_t>(std::max<std::int64_t>(source.layerCount(), 0)), 0.0) {
    if (configuration_.depth >= 1) stager_ = std::make_unique<DeterministicStager>();
}

DeterministicReadAheadBookkeeping::~DeterministicReadAheadBookkeeping() {
    releaseLayer();
    stopStaging();
}

DeterministicReadAheadOutcome DeterministicReadAheadBookkeeping::fetchLayer(std::int64_t layer) {
    // Checked before anything changes: a refused layer leaves the resident copy and the last
    // outcome as they were.
    if (layer < 0 || layer >= source_.layerCount()) {
        throw TinyK3Error::configuration("layer " + std::to_string(layer) + " is outside 0..<" +
                                         std::to_string(source_.layerCount()));
    }
    releaseLayer();
    const bool pinned = pins(layer);
    if (!stager_) {
        lastWaitSeconds_ = 0;
        lastOutcome_ = pinned ? DeterministicReadAheadOutcome::pinned : DeterministicReadAheadOutcome::serial;
        return lastOutcome_;
    }
    // Asked for a pinned layer too, because this call also drops a staging left over for another
    // layer. A failed staging throws from here, after the old copy is released and before any wait
    // or outcome is recorded.
    DeterministicStager::Collected collected = stager_->waitFor(layer);
    prefetchWaitSeconds_ += collected.waitSeconds;
    waitSecondsByLayer_[static_cast<std::size_t>(layer)] += collected.waitSeconds;
    lastWaitSeconds_ = collected.waitSeconds;
    if (collected.layer) {
        // The same ownedBytes() sum the stager added to its staged bytes, so the two sides start
        // equal.
        stickyBytes::add(heldStagedBytes_, collected.layer->ownedBytes(), accountingOverflowed_);
        resident_ = std::move(collected.layer);
    }
    if (pinned) {
        lastOutcome_ = DeterministicReadAheadOutcome::pinned;
    } else if (resident_) {
        ++stagedLayerCount_;
        // skippedLayer_ was set by the previous scheduleNext. The first fetch of a run has no
        // earlier schedule, so an unpinned layer 0 counts as missed, not skipped.
        lastOutcome_ = DeterministicReadAheadOutcome::staged;
    } else if (skippedLayer_ != layer) {
        ++missedLayerCount_;
        lastOutcome_ = DeterministicReadAheadOutcome::missed;
    } else {
        lastOutcome_ = DeterministicReadAheadOutcome::skipped;
    }
    return lastOutcome_;
}

void DeterministicReadAheadBookkeeping::scheduleNext(std::int64_t layer) {
    if (!stager_) return;
    // Only the latest decision may explain the next fetch; an old skip left here could make a
    // missed layer look skipped.
    skippedLayer_.reset();
    if (layer < 0 || layer >= source_.layerCount()) return;
    // After the last layer the next pass begins at layer 0.
    const bool nextPass = layer + 1 == source_.layerCount();
    // With 3 layers, layer 1 leads to layer 2 in this pass, and layer 2 leads to layer 0 with
    // nextPass set.
    const std::int64_t next = nextPass ? 0 : layer + 1;
    if (nextPass && next == layer) return;  // a single layer stays resident
    // skippedLayer_ stays empty here, since fetchLayer tests for a pinned layer before it looks at
    // skips.
    if (pins(next)) {
        ++pinnedSkippedLayerCount_;
        return;
    }
    // The pair is the layer now computed and the one after it. An undeclared budget enters the
    // schedule as 0 bytes.
    const ReadAheadPairSchedule::Decision pair(layer, source_.layerBytes(layer), next, source_.layerBytes(next),
                                               configuration_.declaredBudgetBytes.value_or(0),
                                               configuration_.reserveBytes);
    if (pair.fits()) {
        std::unique_ptr<DenseLayerReads> reads;
        try {
            reads = source_.stageLayer(next, nextPass);
        } catch (const ReadPipelineError& error) {
            // A file its check refused stays refused: the pass that staged it ends here, naming it.
            if (error.is<ReadPipelineError::FileRefused>()) throw;
            reads.reset();
        } catch (const std::exception&) {
            // The decode thread reads the layer itself, and reports the failure then if it persists.
            reads.reset();
        }
        if (reads) {
            stager_->enqueue(next, std::move(reads));
            return;
        }
    }
    // Reached when the pair does not fit and also when its reads could not be submitted, so both
    // cases are later reported as skipped.
    ++skippedLayerCount_;
    skippedLayer_ = next;
}

tensor::array DeterministicReadAheadBookkeeping::takeTensor(std::int64_t layer, const std::string& name) {
    if (resident_ && resident_->layer == layer) {
        // Removal hands each staged tensor out once. Asking for the same name again finds nothing,
        // counts a missed tensor and reads it from the source.
        if (std::optional<RawTensor> staged = resident_->removeTensor(name)) {
            // Counts only a tensor that owns its buffer, as ownedBytes() does, so what is
            // subtracted was added before. It is read before takeStored gives the tensor's
            // contents away.
            const std::uint64_t bytes = staged->ownsBuffer() ? static_cast<std::uint64_t>(staged->byteCount()) : 0;
            // Taken off the held bytes first; the take then ends them as materialised or, if it
            // throws, as discarded, never both.
            stickyBytes::subtract(heldStagedBytes_, bytes, accountingOverflowed_);
            try {
                tensor::array taken = staged->takeStored();
                stickyBytes::add(materialisedBytes_, bytes, accountingOverflowed_);
                return taken;
            } catch (...) {
                stickyBytes::add(discardedBytes_, bytes, accountingOverflowed_);
                throw;
            }
        }
        // Counts only tensors absent from a copy that was collected; a layer without a copy does
        // not raise it.
        ++missedTensorCount_;
    }
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    RawTensor read = source_.readTensor(layer, name);
    serialReadSeconds_ += MonotonicClock::secondsSince(start);
    return read.takeStored();
}

// Moves what nobody took to the discarded side. If a copy held 100 bytes and 60 were taken, the 40
// freed here bring the held bytes to 0, with 60 materialised and 40 discarded.
void DeterministicReadAheadBookkeeping::releaseLayer() {
    if (!resident_) return;
    // Counted before release(), which empties the map.
    unusedStagedTensorCount_ += static_cast<std::int64_t>(resident_->tensors.size());
    const std::uint64_t freed = resident_->release();
    stickyBytes::subtract(heldStagedBytes_, freed, accountingOverflowed_);
    stickyBytes::add(discardedBytes_, freed, accountingOverflowed_);
    resident_.reset();
}

void DeterministicReadAheadBookkeeping::noteSerialReadSeconds(double seconds) { serialReadSeconds_ += seconds; }

// The stager object is kept, so its counters still reach metrics(). Later enqueues are ignored,
// and unpinned layers then come back as missed unless they were skipped.
void DeterministicReadAheadBookkeeping::stopStaging() {
    if (stager_) stager_->stop();
}

DeterministicReadAheadMetrics DeterministicReadAheadBookkeeping::metrics() const {
    DeterministicReadAheadMetrics m;
    m.depth = configuration_.depth;
    m.declaredBudgetBytes = configuration_.declaredBudgetBytes.value_or(0);
    m.reserveBytes = configuration_.reserveBytes;
    m.stagedLayerCount = stagedLayerCount_;
    m.skippedLayerCount = skippedLayerCount_;
    m.pinnedSkippedLayerCount = pinnedSkippedLayerCount_;
    m.missedLayerCount = missedLayerCount_;
    m.missedTensorCount = missedTensorCount_;
    m.unusedStagedTensorCount = unusedStagedTensorCount_;
    m.materialisedStagedBytes = materialisedBytes_;
    m.prefetchWaitSeconds = prefetchWaitSeconds_;
    m.serialReadSeconds = serialReadSeconds_;
    m.waitSecondsByLayer = waitSecondsByLayer_;
    // A local copy, because the sums below may overflow themselves and this const method cannot
    // set the sticky flag.
    bool overflowed = accountingOverflowed_;
    DeterministicStager::Counters stager;
    if (stager_) stager = stager_->counters();
    m.stagedBytes = stager.stagedBytes;
    m.peakStagedBytes = stager.peakStagedBytes;
    m.stageReadSeconds = stager.stageReadSeconds;
    m.errorCount = stager.errorCount;
    m.firstError = stager.firstError;
    // Outstanding bytes are those in the resident copy, as completedBytes stays 0.
    m.outstandingStagedBytes = stickyBytes::sum(heldStagedBytes_, stager.completedBytes, overflowed);
    // Joins copies written off here after collection with landed reads the stager dropped before
    // anyone collected them.
    m.discardedStagedBytes = stickyBytes::sum(discardedBytes_, stager.discardedBytes, overflowed);
    m.accountingOverflowed = overflowed || stager.accountingOverflowed;
    return m;
}

}  // namespace corvane
