// The opened artifact as the model's weight source: a block's weights assembled from its unit (or
// taken from a pin) over their landed reads and lent to one body call, the next unpinned block's
// dense reads submitted ahead meanwhile, the output head, embedding rows, the final norm and
// engram rows.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "array-bridge/fp8/BlockFP8ScaleExpansion.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/GPUExcludedTiming.hpp"
#include "deepseek-v41/experts/DeepSeekV41StreamedExpertSource.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "deepseek-v41/operators/DeepSeekV41Embedding.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/DeepSeekV41Head.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

using Phase = DeepSeekV4PhaseAccounting::Phase;
using Matrix = DeepSeekV41BlockMatrix;
using Vector = DeepSeekV41BlockVector;
using MonotonicClock::nowNanoseconds;
using v41::artifactError;
using v41timing::GPUBaseline;

// Serves weights to a running model, from a pin when one is held and from the read pipeline
// otherwise. Serving calls pass through requireServing, which rejects a released artifact and
// makes sure the reads exist. A streamed block is staged, assembled, lent to the body and dropped,
// with the following block's reads queued behind it through a single pending slot. Engram rows
// take two steps: engramRows fetches a pass's rows and stores them per layer, and the EngramRows
// object inside a block's weights later picks from that store. lock_ guards the shared maps and
// slots, and is let go before any read or body call.
void DeepSeekV41ModelArtifact::requireServing() const {
    {
        const std::lock_guard guard(lock_);
        if (released_) throw artifactError("the model artifact was released and serves no more weights");
    }
    // The units read through the artifact's pipeline from their first read on.
    (void)reads();
}

tensor::array DeepSeekV41ModelArtifact::embeddingRows(const std::vector<std::int64_t>& tokens) {
    requireServing();
    // Lives to the end of the call, so the whole embedding read is charged to the deterministic
    // phase.
    const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::deterministicRead);
    return DeepSeekV41Embedding::embed(tokens, *global_, cancellationCheck_);
}

// Loaded on first use and kept until release. The lock is not held during the load, so two first
// callers may both read it; the later store replaces the earlier with the same weight.
tensor::array DeepSeekV41ModelArtifact::finalNormWeight() {
    requireServing();
    {
        const std::lock_guard guard(lock_);
        if (finalNorm_) return *finalNorm_;
    }
    tensor::array weight = global_->loadVector(DeepSeekV41GlobalTensor::finalNorm, &cancellationCheck_);
    const std::lock_guard guard(lock_);
    finalNorm_ = weight;
    return weight;
}

std::optional<std::int64_t> DeepSeekV41ModelArtifact::pendingStageBlock() const {
    const std::lock_guard guard(lock_);
    return pendingStage_;
}

std::int64_t DeepSeekV41ModelArtifact::readAheadDepth() const {
    const std::lock_guard guard(lock_);
    return readAheadDepth_;
}

void DeepSeekV41ModelArtifact::setReadAheadDepth(std::int64_t depth) {
    const std::lock_guard guard(lock_);
    // At most one block is read ahead, since there is one pending slot: a depth of 5 becomes 1,
    // and zero or less turns it off.
    readAheadDepth_ = depth > 0 ? 1 : 0;
}

// Empties the pending slot and decides what happens to its reads. With block 4 pending, a call for
// block 4 leaves them staged for use, while a call for block 6, for no block, or with discard
// unstages them.
void DeepSeekV41ModelArtifact::waitForReadAhead(std::optional<std::int64_t> block, bool discard) {
    std::optional<std::int64_t> pending;
    {
        const std::lock_guard guard(lock_);
        // The swap takes the mark and clears the slot in one step under the lock, so two callers
        // cannot both act on the same pending block.
        pending.swap(pendingStage_);
    }
    if (!pending) return;
    if (discard || !block || *pending != *block) blocks_[static_cast<std::size_t>(*pending)]->unstageAll();
}

// Picks the next block that has to be read, passing over pinned ones: after block 2, with 3
// pinned, it stages 4. Nothing is staged past the last block, after release or while another block
// is pending.
void DeepSeekV41ModelArtifact::scheduleReadAhead(std::int64_t after) {
    std::shared_ptr<DeepSeekV41BlockArtifact> unit;
    std::int64_t next = after + 1;
    {
        const std::lock_guard guard(lock_);
        while (pinnedBlocks_.contains(next)) ++next;
        if (released_ || readAheadDepth_ < 1 || next >= static_cast<std::int64_t>(blocks_.size()) || pendingStage_) {
            return;
        }
        // Claimed before the lock is dropped, so a second call sees the slot taken, and release
        // can find the block and unstage it.
        pendingStage_ = next;
        unit = blocks_[static_cast<std::size_t>(next)];
    }
    const std::uint64_t start = nowNanoseconds();
    try {
        const std::uint64_t staged = unit->stageDense(&cancellationCheck_, densePriority(next), true);
        if (profile_) profile_->addStaged(staged, nowNanoseconds() - start);
    } catch (...) {
        // A failed stage stages nothing; the block's own assembly reads and reports.
        const std::lock_guard guard(lock_);
        // The slot is freed so that later blocks can still be read ahead. The error goes no
        // further, as the current block does not depend on these reads.
        pendingStage_.reset();
    }
}

// Builds a block's expert source with the options the artifact runs under. The resident stacks are
// fixed at this moment: stacks added to the map later do not reach a source already made.
std::shared_ptr<DeepSeekV41RoutedExpertSource> DeepSeekV41ModelArtifact::routedExpertSource(std::int64_t block) {
    DeepSeekV41StreamedExpertSource::Options options;
    options.verifiesTileDigests = verifiesTileDigests_;
    options.priority = expertPriority(block);
    options.cancellationCheck = cancellationCheck_;
    options.phaseAccounting = phaseAccounting_;
    options.readAccounting = readAccounting_;
    {
        const std::lock_guard guard(lock_);
        if (const auto resident = residentStacks_.find(block); resident != residentStacks_.end()) {
            options.resident = resident->second;
        }
    }
    return std::make_shared<DeepSeekV41StreamedExpertSource>(blocks_[static_cast<std::size_t>(block)],
                                                             std::move(options), block);
}

// Reads a block's tensors in a fixed order and packs them into one value. The copy flag is handed
// to each dense loader: true for a pin that must outlive its reads, false for weights lent to one
// body call. Callers set the scale scratch around this call and must not hold lock_.
DeepSeekV41BlockWeights DeepSeekV41ModelArtifact::assemble(std::int64_t block, bool copy) {
    DeepSeekV41BlockArtifact& unit = *blocks_[static_cast<std::size_t>(block)];
    const GPUBaseline baseline(phaseAccounting_.get());
    const std::uint64_t adoptionBefore =
        phaseAccounting_ ? phaseAccounting_->bracket(Phase::tileAdoption).nanoseconds.value : 0;
    std::shared_ptr<BlockFP8ScaleExpansionObserver> observer = phaseAccounting_;
    const bool verify = verifiesTileDigests_;
    DeepSeekV4PhaseAccounting* accounting = phaseAccounting_.get();
    const CancellationCheck* check = &cancellationCheck_;
    // Charges the time of the assembly and passes along how much tile adoption grew meanwhile, so
    // the two can be told apart. If the adoption bracket went from 100 to 140 ns, 40 is passed; a
    // lower reading counts as 0.
    auto charge = [&] {
        std::uint64_t adoption = 0;
        if (phaseAccounting_) {
            const std::uint64_t after = phaseAccounting_->bracket(Phase::tileAdoption).nanoseconds.value;
            adoption = after > adoptionBefore ? after - adoptionBefore : 0;
        }
        baseline.charge(Phase::deterministicRead, adoption);
    };
    try {
        DeepSeekV41BlockWeights weights = BlockFP8ScaleExpansion::observer.withValue(observer, [&] {
            const std::uint64_t denseBytes = unit.densePassReadBytes();
            // Recorded up front from the unit's own total, so the count stands even if one of the
            // reads below fails.
            if (readAccounting_) readAccounting_->recordDeterministicRead(denseBytes);
            auto matrix = [&](Matrix m) { return unit.fp8Matrix(m, verify, accounting, check, copy); };
            auto vector = [&](Vector v) { return unit.plainTensor(v, check, copy); };
            // For tensors that some units do not publish: absence gives an empty optional.
            // Required tensors go through vector directly, without this test.
            auto optionalVector = [&](Vector v) -> std::optional<tensor::array> {
                if (!unit.publishesVector(v)) return std::nullopt;
                return vector(v);
            };
            DeepSeekV41DenseBlock::HyperWeights hyper = DeepSeekV41DenseBlock::HyperWeights::load(unit, check, copy);
            const BlockFP8Weights outputDownWeights = matrix(Matrix::attentionOutputDown);
            // This matrix is expanded to a plain array here, unlike the others, which stay in
            // their block-scaled form in the returned weights.
            tensor::array outputDown = DeepSeekV41FP8Linear::dequantize(outputDownWeights);
            tensor::array sink = vector(Vector::attentionSink);
            BlockFP8Weights queryDown = matrix(Matrix::attentionQueryDown);
            tensor::array queryNorm = vector(Vector::attentionQueryNorm);
            BlockFP8Weights queryUp = matrix(Matrix::attentionQueryUp);
            BlockFP8Weights keyValue = matrix(Matrix::attentionKeyValue);
            tensor::array keyValueNorm = vector(Vector::attentionKeyValueNorm);
            BlockFP8Weights outputUp = matrix(Matrix::attentionOutputUp);
            std::optional<tensor::array> compressorKeyValue = optionalVector(Vector::compressorKeyValue);
            std::optional<tensor::array> compressorGate = optionalVector(Vector::compressorGate);
            std::optional<tensor::array> compressorNorm = optionalVector(Vector::compressorNorm);
            std::optional<tensor::array> indexerKey = optionalVector(Vector::indexerKey);
            std::optional<tensor::array> indexerKeyNorm = optionalVector(Vector::indexerKeyNorm);
            std::optional<BlockFP8Weights> indexerQueryUp;
            if (unit.publishesMatrix(Matrix::indexerQueryUp)) indexerQueryUp = matrix(Matrix::indexerQueryUp);
            std::optional<tensor::array> indexerWeights = optionalVector(Vector::indexerWeights);
            std::optional<DeepSeekV41BlockWeights::Engram> engram;
            const auto& engramLayers = config_.engramLayerIDs;
            const auto position = std::find(engramLayers.begin(), engramLayers.end(), block);
            if (position != engramLayers.end()) {
                BlockFP8Weights engramKeyValue = matrix(Matrix::engramKeyValue);
                tensor::array query = vector(Vector::engramQuery);
                tensor::array key = vector(Vector::engramKey);
                // The ordinal is the place in engramLayerIDs, not the block number: with layers 3
                // and 9, block 9 gets ordinal 1, which is also its index in engramRows_. The
                // pointer back is weak because a pinned block is owned by the artifact, and a
                // strong one would make the artifact keep itself alive.
                engram.emplace(DeepSeekV41BlockWeights::Engram{
                    std::move(engramKeyValue), std::move(query), std::move(key),
                    std::make_shared<EngramRows>(weak_from_this(), position - engramLayers.begin())});
            }
            std::shared_ptr<DeepSeekV41RoutedExpertSource> experts = routedExpertSource(block);
            tensor::array gateWeight = vector(Vector::gateWeight);
            tensor::array gateBias = vector(Vector::gateBias);
            BlockFP8Weights sharedGate = matrix(Matrix::sharedExpertGate);
            BlockFP8Weights sharedDown = matrix(Matrix::sharedExpertDown);
            BlockFP8Weights sharedUp = matrix(Matrix::sharedExpertUp);
            DeepSeekV41AttentionWeights attention{
                std::move(sink),           std::move(queryDown),      std::move(queryNorm),
                std::move(queryUp),        std::move(keyValue),       std::move(keyValueNorm),
                std::move(outputDown),     std::move(outputUp),       std::move(compressorKeyValue),
                std::move(compressorGate), std::move(compressorNorm), std::move(indexerKey),
                std::move(indexerKeyNorm), std::move(indexerQueryUp), std::move(indexerWeights)};
            return DeepSeekV41BlockWeights{std::move(hyper),    std::move(attention),  std::move(gateWeight),
                                           std::move(gateBias), std::move(sharedGate), std::move(sharedDown),
                                           std::move(sharedUp), std::move(experts),    std::move(engram)};
        });
        charge();
        return weights;
    } catch (...) {
        // Charged on failure too, so time spent on an assembly that threw is not lost from the
        // phase.
        charge();
        throw;
    }
}

// Lends a block's weights to body for the length of one call. A pinned block goes straight to the
// body and starts no read-ahead; any other block is staged, assembled and dropped afterwards.
void DeepSeekV41ModelArtifact::blockWeights(std::int64_t block, const BlockBody& body) {
    requireServing();
    std::optional<DeepSeekV41BlockWeights> pinned;
    {
        const std::lock_guard guard(lock_);
        if (block < 0 || block >= static_cast<std::int64_t>(blocks_.size())) {
            throw artifactError("the model asked for block " + std::to_string(block) + ", which this artifact has not");
        }
        const auto found = pinnedBlocks_.find(block);
        // Copied out so that the body runs without the lock, and so that a release clearing the
        // map does not take these weights from under it.
        if (found != pinnedBlocks_.end()) pinned = found->second;
    }
    DeepSeekV41BlockArtifact& unit = *blocks_[static_cast<std::size_t>(block)];
    if (pinned) {
        if (phaseAccounting_) phaseAccounting_->recordPinnedServed();
        if (readAccounting_) readAccounting_->recordPinnedServed(unit.densePassReadBytes());
        body(*pinned);
        return;
    }

    // Settles the slot first: reads already staged for this block are kept for the stageDense call
    // below, those of any other block are dropped, and scheduleReadAhead finds the slot free.
    if (pendingStageBlock()) waitForReadAhead(block, false);
    std::optional<DeepSeekV41BlockWeights> weights;
    try {
        // Every dense read of the block is in flight before the first tensor is used (made needed
        // now where they were read ahead), and the next block's go in behind them.
        (void)unit.stageDense(&cancellationCheck_, densePriority(block), false);
        scheduleReadAhead(block);
        weights = BlockFP8ScaleExpansion::scratch.withValue(scaleScratch_, [&] { return assemble(block, false); });
    } catch (...) {
        // Drops this block's staged reads alone. A following block already read ahead stays
        // pending, and the next call or release settles it.
        unit.unstageAll();
        throw;
    }
    // The staged reads have served their purpose once the weights are assembled, so they go before
    // the body runs and not after it.
    unit.unstageAll();
    // Gives the block's memory back whether the body succeeded or not. The array library's cache
    // stays within the limit the run priced: the next block takes its buffers from it instead of
    // faulting fresh pages in after they were all unmapped.
    auto giveBack = [&] {
        // The weights must go first, because malloc_trim can hand back only memory that has
        // already been freed.
        weights.reset();
        malloc_trim(0);
    };
    try {
        body(*weights);
    } catch (...) {
        // Done before the rethrow, so a caller that handles the error does not meet it with the
        // block still held.
        giveBack();
        throw;
    }
    giveBack();
}

tensor::array DeepSeekV41ModelArtifact::headLogits(const tensor::array& hidden) {
    requireServing();
    std::optional<tensor::array> head;
    {
        const std::lock_guard guard(lock_);
        // Taken under the lock and used outside it, so the head chosen here serves the whole call
        // even if release resets the pin.
        head = pinnedHead_;
    }
    const std::int64_t vocabulary = config_.vocabularySize;
    if (head) {
        const std::int64_t hiddenSize = config_.hiddenSize;
        // The reader refers to the local head, so it is meant for use within this call. It is
        // handed to logits below, which asks for windows of rows.
        const DeepSeekV41Head::RowReader window = [this, &head, hiddenSize](std::int64_t first, std::int64_t count) {
            if (readAccounting_) {
                readAccounting_->recordPinnedServed(static_cast<std::uint64_t>(count) *
                                                    static_cast<std::uint64_t>(hiddenSize) * 2);
            }
            // Bounds are start and end, not start and count: first 8 with count 4 gives rows 8 up
            // to but not including 12.
            return tensor::slice(*head, {static_cast<std::int32_t>(first), 0},
                                 {static_cast<std::int32_t>(first + count), static_cast<std::int32_t>(hiddenSize)});
        };
        return DeepSeekV41Head::logits(hidden, vocabulary, headWindowRows_, boundsLiveOperands_, cancellationCheck_,
                                       window, phaseAccounting_.get());
    }
    // Without a pinned head the rows come from the global unit, and usesHeadReadAhead decides
    // whether they are read ahead.
    return DeepSeekV41Head::logitsFromGlobalUnit(hidden, *global_, vocabulary, headWindowRows_, boundsLiveOperands_,
                                                 usesHeadReadAhead(), cancellationCheck_, phaseAccounting_.get());
}

// Fetches the rows that one pass needs, with requests[i] belonging to the i-th layer of
// engramLayerIDs. The result is built aside in next, so a throw part way leaves the previous
// pass's rows as they were.
void DeepSeekV41ModelArtifact::engramRows(const std::vector<std::vector<std::vector<std::int64_t>>>& requests) {
    requireServing();
    const auto& layers = config_.engramLayerIDs;
    if (requests.size() != layers.size()) {
        throw DeepSeekV41Error::engram("the pass presented rows for " + std::to_string(requests.size()) +
                                       " Engram blocks; this checkpoint has " + std::to_string(layers.size()));
    }
    std::vector<std::map<std::uint64_t, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>> next(
        requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (cancellationCheck_) cancellationCheck_();
        std::vector<std::uint64_t> rows;
        for (const auto& list : requests[i]) {
            for (const std::int64_t row : list) {
                if (row < 0) {
                    throw DeepSeekV41Error::engram("Engram block " + std::to_string(i) + " was asked for row " +
                                                   std::to_string(row) + "; rows are never negative");
                }
                rows.push_back(static_cast<std::uint64_t>(row));
            }
        }
        // Each row is fetched once however often it was asked for: 7, 3, 7 becomes 3, 7. Repeats
        // are restored later by EngramRows::rows.
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        // A layer asked for no rows keeps an empty map, so its place in next is still there.
        if (rows.empty()) continue;
        const std::int64_t layer = layers[i];
        if (layer < 0 || layer >= static_cast<std::int64_t>(blocks_.size())) {
            throw DeepSeekV41Error::engram("Engram block " + std::to_string(i) + " names block " +
                                           std::to_string(layer) + ", which this artifact has not");
        }
        // Sharing ownership keeps the table alive through the read below, even if release drops it
        // from the map.
        std::shared_ptr<const DeepSeekV41BlockArtifact::HeldEngramTable> held;
        {
            const std::lock_guard guard(lock_);
            if (const auto found = engramTables_.find(layer); found != engramTables_.end()) held = found->second;
        }
        const std::uint64_t start = nowNanoseconds();
        std::vector<EngramRowPageContainer::Row> read =
            blocks_[static_cast<std::size_t>(layer)]->engramRows(rows, held.get());
        // A held table is not timed, as its rows cost no page read.
        if (phaseAccounting_ && !held) {
            phaseAccounting_->recordEngramPageRead(nowNanoseconds() - start, static_cast<std::int64_t>(rows.size()));
        }
        SaturatingSum bytes;
        for (EngramRowPageContainer::Row& row : read) {
            // The sizes are added before the vectors are moved into the map, after which they
            // could no longer be relied on.
            bytes.add(row.values.size());
            bytes.add(row.scales.size());
            next[i][row.row] = {std::move(row.values), std::move(row.scales)};
        }
        // Rows of a held table are served from memory, not read.
        if (readAccounting_) {
            if (held) {
                readAccounting_->recordPinnedServed(bytes.value);
            } else {
                readAccounting_->recordDeterministicRead(bytes.value);
            }
        }
    }
    const std::lock_guard guard(lock_);
    // Replaces the whole store and does not merge with it, so rows from an earlier pass are gone
    // unless this one asked for them again.
    engramRows_ = std::move(next);
}

// Gathers the requested rows, in the order asked and with repeats, into two byte matrices: one of
// values and one of scales. The rows must have been brought in by the last engramRows call, as
// nothing is read here.
std::pair<tensor::array, tensor::array> DeepSeekV41ModelArtifact::EngramRows::rows(
    const std::vector<std::int64_t>& rowNumbers) {
    const std::shared_ptr<DeepSeekV41ModelArtifact> artifact = artifact_.lock();
    if (!artifact) throw artifactError("the model artifact was released and serves no more weights");
    std::map<std::uint64_t, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> map;
    {
        const std::lock_guard guard(artifact->lock_);
        if (ordinal_ >= 0 && ordinal_ < static_cast<std::int64_t>(artifact->engramRows_.size())) {
            // Copied under the lock, so a new pass or a release can replace the store while the
            // rows are gathered. An ordinal out of range leaves the map empty, and any row asked
            // for then throws.
            map = artifact->engramRows_[static_cast<std::size_t>(ordinal_)];
        }
    }
    if (rowNumbers.empty()) {
        // With no rows there is no first row to take the widths from, so both matrices come back
        // as 0 by 0.
        return {tensor::zeros({0, 0}, tensor::uint8), tensor::zeros({0, 0}, tensor::uint8)};
    }
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> scales;
    std::size_t valueWidth = 0;
    std::size_t scaleWidth = 0;
    for (std::size_t i = 0; i < rowNumbers.size(); ++i) {
        const std::int64_t index = rowNumbers[i];
        // A negative number is treated as not found, since the cast would turn it into a very
        // large row number.
        const auto found = index < 0 ? map.end() : map.find(static_cast<std::uint64_t>(index));
        if (found == map.end()) {
            throw DeepSeekV41Error::engram("Engram block " + std::to_string(ordinal_) + " asked for row " +
                                           std::to_string(index) + ", which this token's page reads did not bring in");
        }
        // The first row sets both widths and the rest must match, because the rows are laid end to
        // end: two rows of 4 value bytes make 8 bytes, read as shape 2 by 4.
        if (i == 0) {
            valueWidth = found->second.first.size();
            scaleWidth = found->second.second.size();
        } else if (found->second.first.size() != valueWidth || found->second.second.size() != scaleWidth) {
            throw DeepSeekV41Error::engram("Engram block " + std::to_string(ordinal_) +
                                           " read rows of two different widths");
        }
        values.insert(values.end(), found->second.first.begin(), found->second.first.end());
        scales.insert(scales.end(), found->second.second.begin(), found->second.second.end());
    }
    const auto n = static_cast<std::int32_t>(rowNumbers.size());
    return {tensor::array(values.data(), {n, static_cast<std::int32_t>(valueWidth)}, tensor::uint8),
            tensor::array(scales.data(), {n, static_cast<std::int32_t>(scaleWidth)}, tensor::uint8)};
}

}  // namespace corvane
