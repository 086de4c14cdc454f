// Reads of an admitted layer unit's payload files through the model's read pipeline: a pass's
// reads, block-FP8 matrices, plain tensors and the token-to-expert tables, each used where its read
// landed (the arrays hold the read's ticket) or copied out of it where it must outlive the pass.
#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string_view>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {

namespace {

using Phase = DeepSeekV4PhaseAccounting::Phase;

// Marked noreturn so that callers can go on to use a looked-up iterator right after the check that
// refuses a missing entry, with no further branch.
[[noreturn]] void refuseLayerUnitReads(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)});
}

// Sizes in defaultReadsConfiguration are rounded to this granule and the same value is handed over
// as granuleBytes, so the arena arithmetic and the pipeline's granule stay in step.
constexpr std::uint64_t layerReadGranuleBytes = 16384;
// What a unit read on its own keeps beside its pass reads for expert tiles of tests and tools.
constexpr std::uint64_t ownPipelineExpertBytes = std::uint64_t{16} << 20;
constexpr std::int64_t ownPipelineQueueDepth = 4;

// Rounds up to a whole number of granules: 1 and 16384 both give 16384, 16385 gives 32768, and 0
// stays 0. The addition wraps for a length within a granule of the 64-bit maximum.
std::uint64_t inGranules(std::uint64_t bytes) {
    return (bytes + layerReadGranuleBytes - 1) / layerReadGranuleBytes * layerReadGranuleBytes;
}

// Each dimension must lie in 1 to the Int32 maximum, so a zero-sized tensor is refused. An empty
// shape passes, and the product of the dimensions is not checked here.
bool fitsArrayShape(const std::vector<std::int64_t>& shape) {
    for (const std::int64_t d : shape) {
        if (d < 1 || d > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
    }
    return true;
}

// Suffixes of the layer matrices in the order the layer kinds run their projections.
constexpr std::array<std::string_view, 9> matrixUseOrder = {"attn.wq_a.weight",
                                                            "attn.wq_b.weight",
                                                            "attn.wkv.weight",
                                                            "attn.indexer.wq_b.weight",
                                                            "attn.wo_a.weight",
                                                            "attn.wo_b.weight",
                                                            "ffn.shared_experts.w1.weight",
                                                            "ffn.shared_experts.w3.weight",
                                                            "ffn.shared_experts.w2.weight"};

// Matches by suffix, so a name with any prefix before "attn.wkv.weight" ranks 2. The indexer's
// "attn.indexer.wq_b.weight" does not end in "attn.wq_b.weight" and so ranks 3, not 1. A name that
// matches nothing gets 9, which sorts it after the listed matrices.
std::size_t matrixUseRank(const std::string& tensor) {
    for (std::size_t i = 0; i < matrixUseOrder.size(); ++i) {
        if (tensor.ends_with(matrixUseOrder[i])) return i;
    }
    return matrixUseOrder.size();
}

}  // namespace

// Builds the unit's own pipeline on first use if none was attached. The configuration is computed
// while staticStateLock_ is held, so code added to defaultReadsConfiguration must not call methods
// that take that lock, such as this one or pinnedTier. The returned pointer keeps the pipeline
// alive even if attachReads replaces it meanwhile.
std::shared_ptr<DeepSeekV4WeightReads> DeepSeekV4LayerArtifact::reads() const {
    const std::lock_guard lock(staticStateLock_);
    if (!reads_) reads_ = DeepSeekV4WeightReads::deferred(defaultReadsConfiguration(), fileAccess_, layer_ + 1);
    return reads_;
}

// Affects later calls of reads(); a caller that already fetched the previous pipeline finishes on
// it. Attaching null makes the next reads() build the unit's own again.
void DeepSeekV4LayerArtifact::attachReads(std::shared_ptr<DeepSeekV4WeightReads> reads) {
    const std::lock_guard lock(staticStateLock_);
    reads_ = std::move(reads);
}

// Sizes a pipeline for a unit that runs on its own. Lengths are rounded one by one, before
// summing, because each read takes whole granules: reads of 20000 and 16384 bytes count as 32768 +
// 16384 = 49152. Read-ahead is then 49152, and the arena is 98304 plus the rounded widest table
// plus the 16 MiB for expert tiles.
ReadPipelineConfiguration DeepSeekV4LayerArtifact::defaultReadsConfiguration() const {
    std::uint64_t pass = 0;
    for (const std::uint64_t length : passReadLengths()) pass += inGranules(length);
    ReadPipelineConfiguration configuration;
    configuration.readAheadBytes = static_cast<std::int64_t>(pass);
    configuration.arenaBytes =
        static_cast<std::int64_t>(2 * pass + inGranules(widestTableBytes()) + ownPipelineExpertBytes);
    configuration.granuleBytes = static_cast<std::int64_t>(layerReadGranuleBytes);
    configuration.queueDepth = ownPipelineQueueDepth;
    return configuration;
}

// Queues a pass's reads and returns their tickets keyed by path, without waiting on them. The
// loads benefit once the result is given to attachPassReads, where landedRead finds the tickets;
// until then each load submits its own read.
std::shared_ptr<const DeepSeekV4LayerArtifact::PassReads> DeepSeekV4LayerArtifact::submitPassReads(
    std::int64_t priority, bool ahead) const {
    const std::shared_ptr<DeepSeekV4PinnedWeightCache> tier = pinnedTier();
    // In the order a layer step uses them: the plain tensors it binds first, then its projections.
    std::vector<DeepSeekV4WeightReads::Request> requests;
    // A blob is read whole once any of its floating tensors is still to be read.
    std::set<std::string> blobs;
    for (const auto& [name, record] : plain_) {
        // Int64 tables are left out because they are loaded through loadExpertMap rather than
        // loadPlainTensor. Tensors the tier already holds need no read.
        if (record.dtype == PlainDType::int64 || (tier && tier->floatingArray(layer_, name))) continue;
        // Several tensors can lie in one blob; the set lets the first of them request the whole
        // file and the rest add nothing.
        if (blobs.insert(record.reference).second) {
            requests.push_back({record.reference, 0, record.fileBytes, ReadKind::dense, priority, ahead});
        }
    }
    std::vector<const MatrixRecord*> matrices;
    for (const auto& [name, record] : matrices_) {
        if (!tier || !tier->blockFP8Weights(layer_, name)) matrices.push_back(&record);
    }
    // Stable, so matrices of equal rank, such as those outside the use order, keep the order of
    // matrices_.
    std::stable_sort(matrices.begin(), matrices.end(), [](const MatrixRecord* a, const MatrixRecord* b) {
        return matrixUseRank(a->tensor) < matrixUseRank(b->tensor);
    });
    for (const MatrixRecord* record : matrices) {
        // Offset and length must equal what loadBlockFP8 asks of landedRead. If the two drift
        // apart, the ticket is not matched and the tile is read a second time.
        requests.push_back({record->reference, record->layout.firstTileOffset,
                            static_cast<std::uint64_t>(record->layout.tileStride), ReadKind::dense, priority, ahead});
    }
    auto reads = std::make_shared<PassReads>();
    std::vector<ReadTicket> tickets = this->reads()->submit(requests);
    // Pairs tickets with requests by index, so the request vector must stay in its submitted order
    // until here. A path has one entry in byFile, which is why a file gets a single request per
    // pass.
    for (std::size_t i = 0; i < tickets.size(); ++i) reads->byFile.emplace(requests[i].path, std::move(tickets[i]));
    return reads;
}

// Replaces the tickets that landedRead consults; null detaches the pass, after which loads submit
// their own reads. Dropping the last reference to a PassReads also drops its tickets, while arrays
// made from them hold their own copies.
void DeepSeekV4LayerArtifact::attachPassReads(std::shared_ptr<const PassReads> reads) {
    const std::lock_guard lock(staticStateLock_);
    passReads_ = std::move(reads);
}

// Returns a ticket whose read has been waited for: the attached pass's ticket if it covers exactly
// this range, otherwise a new read at the layer's dense priority. Cancellation is checked before
// and after the wait, not during it.
ReadTicket DeepSeekV4LayerArtifact::landedRead(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                               const CheckCancellation& checkCancellation) const {
    checkCancellation();
    std::shared_ptr<const PassReads> pass;
    {
        // The pointer is copied in a short scope because reads() below takes the same lock. The
        // copy also keeps the pass's tickets alive if another thread detaches it.
        const std::lock_guard lock(staticStateLock_);
        pass = passReads_;
    }
    const std::shared_ptr<DeepSeekV4WeightReads> reads = this->reads();
    ReadTicket ticket;
    if (pass) {
        const auto found = pass->byFile.find(path);
        // A ticket for the same path but another range is not used, even if it contains the wanted
        // bytes, since callers index from the start of the range they asked for.
        if (found != pass->byFile.end() && found->second.request().offset == offset &&
            found->second.request().length == length) {
            ticket = found->second;
        }
    }
    if (!ticket.valid()) {
        ticket = reads->submit({path, offset, length, ReadKind::dense,
                                reads->layerPriority(layer_, DeepSeekV4WeightReads::Stage::dense), false});
    }
    {
        // The charge is scoped to the wait alone, so submission and the checks are not counted as
        // read time.
        const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::deterministicRead);
        (void)ticket.wait();
    }
    checkCancellation();
    return ticket;
}

ReadTicket DeepSeekV4LayerArtifact::landedBlob(const PlainRecord& record,
                                               const CheckCancellation& checkCancellation) const {
    if (reads()->fileBytes(record.reference) != record.fileBytes) {
        refuseLayerUnitReads(record.reference + " changed length after manifest reconciliation");
    }
    // The offset is compared first so that the unsigned subtraction cannot wrap. With a 100-byte
    // file and offset 90, a 20-byte record is refused because 20 > 10, without forming offset +
    // bytes, which could overflow.
    if (record.bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        record.offset > record.fileBytes || record.bytes > record.fileBytes - record.offset) {
        refuseLayerUnitReads(record.tensor + " byte length is not representable by this process");
    }
    const ReadTicket blob = landedRead(record.reference, 0, record.fileBytes, checkCancellation);
    if (!tileDigestPolicy_.verifiesEveryLoad()) return blob;
    {
        // Keyed by file, not tensor, so tensors sharing a blob share one hash. The lock is
        // released before hashing; two threads may both hash a blob, and the second insert changes
        // nothing. A mismatch throws before the insert, so a failed blob is not remembered.
        const std::lock_guard lock(staticStateLock_);
        if (verifiedBlobs_.contains(record.reference)) return blob;
    }
    const std::span<const std::byte> bytes = blob.bytes();
    const SHA256::Digest digest =
        SHA256::digest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::string actual = hexString(std::span<const std::uint8_t>(digest));
    if (actual != record.blobSHA256) {
        refuseLayerUnitReads(record.reference + " has SHA-256 " + actual + "; manifest says " + record.blobSHA256);
    }
    const std::lock_guard lock(staticStateLock_);
    verifiedBlobs_.insert(record.reference);
    return blob;
}

// Copies the record's bytes out, so the result does not depend on the ticket, which is released on
// return.
std::vector<std::uint8_t> DeepSeekV4LayerArtifact::readPlainRecord(const PlainRecord& record,
                                                                   const CheckCancellation& checkCancellation) const {
    const ReadTicket blob = landedBlob(record, checkCancellation);
    const auto* data = reinterpret_cast<const std::uint8_t*>(blob.bytes().data()) + record.offset;
    return std::vector<std::uint8_t>(data, data + record.bytes);
}

// Reads an I64 table of shape [vocabularySize, expertsPerToken] and narrows it to Int32 ids.
// Callers that need the table repeatedly go through cachedExpertMap, which avoids the read and the
// decoding.
DeepSeekV4TokenExpertMap DeepSeekV4LayerArtifact::loadExpertMap(const std::string& tensor, std::int64_t vocabularySize,
                                                                std::int64_t expertsPerToken, std::int64_t expertCount,
                                                                const CheckCancellation& checkCancellation) const {
    const auto found = plain_.find(tensor);
    if (found == plain_.end()) {
        refuseLayerUnitReads("manifest has no plain tensor '" + tensor + "'");
    }
    const PlainRecord& record = found->second;
    if (record.dtype != PlainDType::int64 ||
        record.shape != std::vector<std::int64_t>{vocabularySize, expertsPerToken}) {
        refuseLayerUnitReads(tensor + " is " + std::string(rawValue(record.dtype)) + shapeText(record.shape) +
                             ", expected I64[" + std::to_string(vocabularySize) + ", " +
                             std::to_string(expertsPerToken) + "]");
    }
    const std::vector<std::uint8_t> bytes = readPlainRecord(record, checkCancellation);
    std::vector<std::int32_t> ids(bytes.size() / 8);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::uint64_t raw = 0;
        // Assembles a little-endian value from its highest byte down, whatever the host's byte
        // order or the buffer's alignment: bytes 05 01 00 00 00 00 00 00 give 0x0105 = 261, and
        // eight FF bytes give -1.
        for (int b = 7; b >= 0; --b) {
            raw = (raw << 8) | bytes[i * 8 + static_cast<std::size_t>(b)];
        }
        const auto value = static_cast<std::int64_t>(raw);
        // Must precede the cast, which would turn 4294967299 into the plausible id 3. Negative ids
        // within Int32 pass this test; expertCount is handed to make along with the ids.
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
            refuseLayerUnitReads(tensor + " contains expert id " + std::to_string(value) + ", outside Int32");
        }
        ids[i] = static_cast<std::int32_t>(value);
    }
    return DeepSeekV4TokenExpertMap::make(std::move(ids), vocabularySize, expertsPerToken, expertCount);
}

void DeepSeekV4LayerArtifact::attachPinnedTier(std::shared_ptr<DeepSeekV4PinnedWeightCache> tier) {
    const std::lock_guard lock(staticStateLock_);
    pinnedWeights_ = std::move(tier);
}

// Returns a shared copy, so a load that took the tier at its start keeps using that one even if
// attachPinnedTier swaps it midway.
std::shared_ptr<DeepSeekV4PinnedWeightCache> DeepSeekV4LayerArtifact::pinnedTier() const {
    const std::lock_guard lock(staticStateLock_);
    return pinnedWeights_;
}

// Takes the matrix from the pinned tier if it is there, otherwise lands its tile and adopts it.
// The geometry check comes first, so a caller with the wrong dimensions is refused on either path.
DeepSeekV4LayerArtifact::LoadedBlockFP8 DeepSeekV4LayerArtifact::loadBlockFP8(
    const std::string& tensor, std::int64_t rows, std::int64_t cols, const CheckCancellation& checkCancellation) const {
    const auto found = matrices_.find(tensor);
    if (found == matrices_.end()) {
        refuseLayerUnitReads("manifest has no FP8 tensor '" + tensor + "'");
    }
    const MatrixRecord& record = found->second;
    const TileGeometry& g = record.layout.geometry;
    if (g.rows != rows || g.cols != cols) {
        refuseLayerUnitReads(tensor + " is " + std::to_string(g.rows) + "x" + std::to_string(g.cols) + ", expected " +
                             std::to_string(rows) + "x" + std::to_string(cols));
    }
    const std::shared_ptr<DeepSeekV4PinnedWeightCache> tier = pinnedTier();
    if (tier) {
        // A hit returns before the file is touched, so its length and digest are not checked
        // again. The bytes reported as served are the tile's full stride, the amount a read would
        // have moved.
        if (std::optional<BlockFP8Weights> pinned = tier->blockFP8Weights(layer_, tensor)) {
            tier->noteServed(static_cast<std::uint64_t>(record.layout.tileStride));
            if (phaseAccounting_) {
                phaseAccounting_->recordPinnedServed();
            }
            return LoadedBlockFP8{.weights = std::move(*pinned), .residentTierOwns = true};
        }
    }
    const std::uint64_t size = reads()->fileBytes(record.reference);
    if (size != record.bytes || size != record.layout.fileBytes()) {
        refuseLayerUnitReads(record.reference + " changed length after manifest reconciliation");
    }
    const ReadTicket tile = landedRead(record.reference, record.layout.firstTileOffset,
                                       static_cast<std::uint64_t>(record.layout.tileStride), checkCancellation);
    return adoptBlockFP8Tile(record, tile);
}

// Turns a landed tile into weights: bounds, digest, then construction, and finally the offer to
// the tier. The digest has to come before construction so that no weights are built from a tile
// that fails it.
DeepSeekV4LayerArtifact::LoadedBlockFP8 DeepSeekV4LayerArtifact::adoptBlockFP8Tile(const MatrixRecord& record,
                                                                                   const ReadTicket& tileRead) const {
    const QuantizedTileContainer::Layout& layout = record.layout;
    const TileGeometry& g = layout.geometry;
    const std::int64_t stride = layout.tileStride;
    const std::int64_t scaleBytes = g.scaleBytesPerTile();
    const std::span<std::byte> bytes = tileRead.bytes();
    // Testing scaleBytes against the stride first keeps stride - scaleBytes from going negative.
    // For a 16384-byte stride with 128 scale bytes, the largest accepted scale offset is 16256.
    if (layout.scaleOffsetInTile < 0 || scaleBytes > stride || layout.scaleOffsetInTile > stride - scaleBytes ||
        bytes.size() != static_cast<std::size_t>(stride)) {
        refuseLayerUnitReads(record.reference + " tile 0 is not one whole " + std::to_string(stride) + "-byte tile");
    }
    const std::span<const std::uint8_t> tile(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const bool trusted = !tileDigestPolicy_.verifiesEveryLoad();
    if (trusted) {
        if (phaseAccounting_) {
            phaseAccounting_->recordTileDigestSkippedUnderAuthority();
        }
    } else {
        const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::tileDigest);
        TileDigestPolicy::verifyTile(tile, layout, 0);
    }
    // The finiteness scan is skipped only when the policy does not verify every load and this
    // tensor has been recorded by an earlier load. Under a verifying policy the check stays at
    // scan.
    PackedFinitenessCheck check = PackedFinitenessCheck::scan;
    if (trusted) {
        const std::lock_guard lock(staticStateLock_);
        if (scannedPackedTensors_.contains(record.tensor)) {
            check = PackedFinitenessCheck::establishedForTheseBytes;
        }
    }
    const std::span<const std::uint8_t> scales =
        tile.subspan(static_cast<std::size_t>(layout.scaleOffsetInTile), static_cast<std::size_t>(scaleBytes));
    const std::shared_ptr<DeepSeekV4PinnedWeightCache> tier = pinnedTier();
    // Weights the pinned tier keeps outlive the pass, so they never hold the read's room: the tier
    // gets a copy.
    const bool keptByTier = tier && tier->layers().contains(layer_);
    std::optional<BlockFP8Weights> weights;
    {
        const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::tileAdoption);
        if (keptByTier) {
            weights.emplace(BlockFP8Weights::copying(tile.first(static_cast<std::size_t>(g.packedBytesPerTile())),
                                                     scales, g.rows, g.cols, g.scaleBlockRows, g.groupSize));
        } else {
            // The empty callback matters for its capture: it holds a copy of the ticket, and with
            // it the landed bytes, for as long as the weights keep the callback. Without it the
            // weights could point into room already given back.
            weights.emplace(BlockFP8Weights::adopt(tile.data(), g.packedBytesPerTile(), scales, g.rows, g.cols,
                                                   g.scaleBlockRows, g.groupSize, check, [tileRead] {}));
        }
    }
    if (check == PackedFinitenessCheck::establishedForTheseBytes) {
        if (phaseAccounting_) {
            phaseAccounting_->recordPackedFinitenessMemoHit();
        }
    } else if (trusted) {
        // Recorded only after the weights were built, so a construction that throws leaves the
        // tensor to be scanned again next time.
        const std::lock_guard lock(staticStateLock_);
        scannedPackedTensors_.insert(record.tensor);
    }
    // Stays false unless the tier reports that it took the weights. groupedBlockFP8Linear relies
    // on this: on false it evaluates its product while the loaded weights are still in scope.
    bool owned = false;
    if (keptByTier) {
        const auto readBytes = static_cast<std::uint64_t>(stride);
        owned = tier->fillBlockFP8(layer_, record.tensor, *weights, readBytes,
                                   DeepSeekV4PinnedWeightCache::blockFP8ResidentBytes(readBytes, g.rows, g.cols));
    }
    return LoadedBlockFP8{.weights = std::move(*weights), .residentTierOwns = owned};
}

// The floating counterpart of loadBlockFP8. Int64 is refused even if record and caller agree on
// it, because those tables go through loadExpertMap.
DeepSeekV4LayerArtifact::LoadedPlain DeepSeekV4LayerArtifact::loadPlainTensor(
    const std::string& tensor, PlainDType dtype, const std::vector<std::int64_t>& shape,
    const CheckCancellation& checkCancellation) const {
    const auto found = plain_.find(tensor);
    if (found == plain_.end()) {
        refuseLayerUnitReads("manifest has no plain tensor '" + tensor + "'");
    }
    const PlainRecord& record = found->second;
    if (record.dtype != dtype || record.shape != shape || dtype == PlainDType::int64) {
        refuseLayerUnitReads(tensor + " is " + std::string(rawValue(record.dtype)) + shapeText(record.shape) +
                             ", expected " + std::string(rawValue(dtype)) + shapeText(shape));
    }
    if (!fitsArrayShape(shape)) {
        refuseLayerUnitReads(tensor + " byte length is not representable by this process");
    }
    const std::shared_ptr<DeepSeekV4PinnedWeightCache> tier = pinnedTier();
    if (tier) {
        if (std::optional<tensor::array> pinned = tier->floatingArray(layer_, tensor)) {
            tier->noteServed(record.bytes);
            if (phaseAccounting_) {
                phaseAccounting_->recordPinnedServed();
            }
            return LoadedPlain{.array = std::move(*pinned), .residentTierOwns = true};
        }
    }
    const ReadTicket blob = landedBlob(record, checkCancellation);
    // The subspan does no checking of its own; landedBlob has already established that offset and
    // length lie within the blob.
    const std::span<std::byte> bytes =
        blob.bytes().subspan(static_cast<std::size_t>(record.offset), static_cast<std::size_t>(record.bytes));
    const tensor::Dtype arrayType = arrayDType(dtype);
    // An array the pinned tier keeps outlives the pass: it owns a copy, never the read's room.
    const bool keptByTier = tier && tier->layers().contains(layer_);
    std::optional<tensor::array> array;
    if (keptByTier) {
        array.emplace(copiedArray(bytes, arrayShape(shape), arrayType));
    } else {
        array.emplace(ticketArray(blob, bytes, arrayShape(shape), arrayType));
    }
    // Evaluated before the tier is offered the array, so what it receives is already materialised
    // and the cost is booked here rather than at the first use.
    deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::weightMaterialisation, {*array});
    bool owned = false;
    if (keptByTier) {
        owned = tier->fillFloating(layer_, tensor, *array, record.bytes, record.bytes);
    }
    return LoadedPlain{.array = std::move(*array), .residentTierOwns = owned};
}

// The dimensions are part of the key, so a request with other dimensions misses the cache and
// meets loadExpertMap's shape check instead of getting a map of the wrong shape.
DeepSeekV4TokenExpertMap DeepSeekV4LayerArtifact::cachedExpertMap(const std::string& tensor,
                                                                  std::int64_t vocabularySize,
                                                                  std::int64_t expertsPerToken,
                                                                  std::int64_t expertCount,
                                                                  const CheckCancellation& checkCancellation) const {
    const auto key = std::make_tuple(tensor, vocabularySize, expertsPerToken, expertCount);
    {
        const std::lock_guard lock(staticStateLock_);
        const auto found = tokenExpertMaps_.find(key);
        if (found != tokenExpertMaps_.end()) {
            return found->second;
        }
    }
    // Loaded without the lock, since the load takes it itself. Two callers may therefore both load
    // the same table; the later one overwrites the entry and each returns its own map. A load that
    // throws caches nothing.
    DeepSeekV4TokenExpertMap map =
        loadExpertMap(tensor, vocabularySize, expertsPerToken, expertCount, checkCancellation);
    const std::lock_guard lock(staticStateLock_);
    tokenExpertMaps_.insert_or_assign(key, map);
    return map;
}

}  // namespace corvane
