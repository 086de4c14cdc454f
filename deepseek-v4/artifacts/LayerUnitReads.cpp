// Reads of an admitted layer unit's payload files: byte ranges, block-FP8 matrices, plain tensors
// and the token-to-expert tables.
#include <cstring>
#include <limits>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/artifacts/UnitRangeReads.hpp"
#include "deepseek-v4/artifacts/UnitValues.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "storage/hashing/SHA256.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

namespace {

using deepseek_v4::arrayShape;
using deepseek_v4::isCanonicalSHA256;
using deepseek_v4::printedShape;

[[noreturn]] void refuseLayerUnitReads(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)});
}

}  // namespace

void DeepSeekV4LayerArtifact::readFileRange(int descriptor, const std::string& path, std::int64_t offset,
                                            std::int64_t length, std::uint8_t* destination,
                                            const CheckCancellation& checkCancellation) const {
    deepseek_v4::readRange(descriptor, path, offset, length, destination, checkCancellation,
                           deepseek_v4::RangeReadContext{.readAccounting = readAccounting_.get(),
                                                         .phaseAccounting = phaseAccounting_.get(),
                                                         .uncached = uncachedReads_});
}

deepseek_v4::SlackedBuffer DeepSeekV4LayerArtifact::readPlainBytes(const PlainRecord& record,
                                                                   const CheckCancellation& checkCancellation) const {
    const sequence_file_io::FileDescriptor descriptor(fileAccess_.open(record.reference));
    const std::int64_t size = sequence_file_io::fileLength(descriptor.get(), record.reference);
    if (size < 0 || static_cast<std::uint64_t>(size) != record.fileBytes) {
        refuseLayerUnitReads(record.reference + " changed length after manifest reconciliation");
    }
    if (record.bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        record.offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuseLayerUnitReads(record.tensor + " byte length is not representable by this process");
    }
    verifyBlobOnce(descriptor.get(), record, checkCancellation);
    // The data keeps the tensor's offset phase within a page (so whole direct-I/O blocks land in
    // place) unless that would misalign its elements.
    deepseek_v4::SlackedBuffer buffer;
    if (record.offset % elementBytes(record.dtype) == 0) {
        buffer = deepseek_v4::slackedBuffer(readBuffers_, record.offset, record.bytes);
    } else {
        buffer.base = deepseek_v4::ReadBuffer(readBuffers_, record.bytes);
        buffer.data = buffer.base.get();
    }
    deepseek_v4::readRange(descriptor.get(), record.reference, static_cast<std::int64_t>(record.offset),
                           static_cast<std::int64_t>(record.bytes), buffer.data, checkCancellation,
                           deepseek_v4::RangeReadContext{.readAccounting = readAccounting_.get(),
                                                         .phaseAccounting = phaseAccounting_.get(),
                                                         .uncached = uncachedReads_},
                           buffer.slack);
    return buffer;
}

std::vector<std::uint8_t> DeepSeekV4LayerArtifact::readPlainRecord(const PlainRecord& record,
                                                                   const CheckCancellation& checkCancellation) const {
    const deepseek_v4::SlackedBuffer buffer = readPlainBytes(record, checkCancellation);
    return std::vector<std::uint8_t>(buffer.data, buffer.data + record.bytes);
}

void DeepSeekV4LayerArtifact::verifyBlobOnce(int descriptor, const PlainRecord& record,
                                             const CheckCancellation& checkCancellation) const {
    if (!tileDigestPolicy_.verifiesEveryLoad()) {
        return;
    }
    {
        const std::lock_guard lock(staticStateLock_);
        if (verifiedBlobs_.contains(record.reference)) {
            return;
        }
    }
    SHA256::Hasher hasher;
    const deepseek_v4::HostBuffer chunk =
        deepseek_v4::pageAlignedReadBuffer(std::min<std::uint64_t>(record.fileBytes, readChunkBytes));
    for (std::uint64_t done = 0; done < record.fileBytes;) {
        const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(record.fileBytes - done, readChunkBytes));
        readFileRange(descriptor, record.reference, static_cast<std::int64_t>(done), count, chunk.get(),
                      checkCancellation);
        hasher.update(chunk.get(), static_cast<std::size_t>(count));
        done += static_cast<std::uint64_t>(count);
    }
    const SHA256::Digest digest = hasher.finalize();
    const std::string actual = hexString(digest);
    if (actual != record.blobSHA256) {
        refuseLayerUnitReads(record.reference + " has SHA-256 " + actual + "; manifest says " + record.blobSHA256);
    }
    const std::lock_guard lock(staticStateLock_);
    verifiedBlobs_.insert(record.reference);
}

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
        refuseLayerUnitReads(tensor + " is " + std::string(rawValue(record.dtype)) + printedShape(record.shape) +
                             ", expected I64[" + std::to_string(vocabularySize) + ", " +
                             std::to_string(expertsPerToken) + "]");
    }
    const std::vector<std::uint8_t> bytes = readPlainRecord(record, checkCancellation);
    std::vector<std::int32_t> ids(bytes.size() / 8);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::uint64_t raw = 0;
        for (int b = 7; b >= 0; --b) {
            raw = (raw << 8) | bytes[i * 8 + static_cast<std::size_t>(b)];
        }
        const auto value = static_cast<std::int64_t>(raw);
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
            refuseLayerUnitReads(tensor + " contains expert id " + std::to_string(value) + ", outside Int32");
        }
        ids[i] = static_cast<std::int32_t>(value);
    }
    return DeepSeekV4TokenExpertMap::make(std::move(ids), vocabularySize, expertsPerToken, expertCount);
}

namespace {

using Phase = DeepSeekV4PhaseAccounting::Phase;

bool fitsArrayShape(const std::vector<std::int64_t>& shape) {
    for (const std::int64_t d : shape) {
        if (d < 1 || d > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
    }
    return true;
}

}  // namespace

void DeepSeekV4LayerArtifact::attachPinnedTier(std::shared_ptr<DeepSeekV4PinnedWeightCache> tier) {
    const std::lock_guard lock(staticStateLock_);
    pinnedWeights_ = std::move(tier);
}

std::shared_ptr<DeepSeekV4PinnedWeightCache> DeepSeekV4LayerArtifact::pinnedTier() const {
    const std::lock_guard lock(staticStateLock_);
    return pinnedWeights_;
}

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
        if (std::optional<BlockFP8Weights> pinned = tier->blockFP8Weights(layer_, tensor)) {
            const auto stride = static_cast<std::uint64_t>(record.layout.tileStride);
            tier->noteServed(stride);
            if (readAccounting_) {
                readAccounting_->recordPinnedServed(stride);
            }
            if (phaseAccounting_) {
                phaseAccounting_->recordPinnedServed();
            }
            return LoadedBlockFP8{.weights = std::move(*pinned), .residentTierOwns = true};
        }
    }
    if (const std::shared_ptr<DeepSeekV4DenseReadAhead> ahead = denseReadAhead()) {
        if (std::optional<DeepSeekV4DenseReadAhead::Taken> taken = ahead->take(tensor)) {
            checkCancellation();
            // The wait for a tile being read is this thread's dense read time.
            if (phaseAccounting_) phaseAccounting_->add(Phase::deterministicRead, taken->waitedNanoseconds);
            return adoptBlockFP8Tile(record, std::move(taken->buffer));
        }
    }
    const sequence_file_io::FileDescriptor descriptor(fileAccess_.open(record.reference));
    return readBlockFP8Tile(record, descriptor.get(), checkCancellation);
}

void DeepSeekV4LayerArtifact::attachDenseReadAhead(std::shared_ptr<DeepSeekV4DenseReadAhead> readAhead) {
    const std::lock_guard lock(staticStateLock_);
    denseReadAhead_ = std::move(readAhead);
}

std::shared_ptr<DeepSeekV4DenseReadAhead> DeepSeekV4LayerArtifact::denseReadAhead() const {
    const std::lock_guard lock(staticStateLock_);
    return denseReadAhead_;
}

DeepSeekV4LayerArtifact::LoadedBlockFP8 DeepSeekV4LayerArtifact::readBlockFP8Tile(
    const MatrixRecord& record, int descriptor, const CheckCancellation& checkCancellation) const {
    const QuantizedTileContainer::Layout& layout = record.layout;
    const std::uint64_t size = deepseek_v4::descriptorLength(descriptor, record.reference);
    if (size != record.bytes || size != layout.fileBytes()) {
        refuseLayerUnitReads(record.reference + " changed length after manifest reconciliation");
    }
    const std::int64_t stride = layout.tileStride;
    deepseek_v4::ReadBuffer buffer(readBuffers_, static_cast<std::uint64_t>(stride));
    readFileRange(descriptor, record.reference, static_cast<std::int64_t>(layout.firstTileOffset), stride, buffer.get(),
                  checkCancellation);
    return adoptBlockFP8Tile(record, std::move(buffer));
}

DeepSeekV4LayerArtifact::LoadedBlockFP8 DeepSeekV4LayerArtifact::adoptBlockFP8Tile(
    const MatrixRecord& record, deepseek_v4::ReadBuffer buffer) const {
    const QuantizedTileContainer::Layout& layout = record.layout;
    const TileGeometry& g = layout.geometry;
    const std::int64_t stride = layout.tileStride;
    const std::int64_t scaleBytes = g.scaleBytesPerTile();
    if (layout.scaleOffsetInTile < 0 || scaleBytes > stride || layout.scaleOffsetInTile > stride - scaleBytes) {
        refuseLayerUnitReads(record.reference + " tile 0 is not one whole " + std::to_string(stride) + "-byte tile");
    }
    const std::span<const std::uint8_t> tile(buffer.get(), static_cast<std::size_t>(stride));
    const bool trusted = !tileDigestPolicy_.verifiesEveryLoad();
    if (trusted) {
        if (phaseAccounting_) {
            phaseAccounting_->recordTileDigestSkippedUnderAuthority();
        }
    } else {
        const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::tileDigest);
        TileDigestPolicy::verifyTile(tile, layout, 0);
    }
    PackedFinitenessCheck check = PackedFinitenessCheck::scan;
    if (trusted) {
        const std::lock_guard lock(staticStateLock_);
        if (scannedPackedTensors_.contains(record.tensor)) {
            check = PackedFinitenessCheck::establishedForTheseBytes;
        }
    }
    std::uint8_t* base = buffer.get();
    std::optional<BlockFP8Weights> weights;
    {
        const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::tileAdoption);
        const std::function<void()> giveBack = buffer.release();
        try {
            weights.emplace(BlockFP8Weights::adopt(
                base, g.packedBytesPerTile(),
                tile.subspan(static_cast<std::size_t>(layout.scaleOffsetInTile), static_cast<std::size_t>(scaleBytes)),
                g.rows, g.cols, g.scaleBlockRows, g.groupSize, check, giveBack));
        } catch (...) {
            giveBack();
            throw;
        }
    }
    if (check == PackedFinitenessCheck::establishedForTheseBytes) {
        if (phaseAccounting_) {
            phaseAccounting_->recordPackedFinitenessMemoHit();
        }
    } else if (trusted) {
        const std::lock_guard lock(staticStateLock_);
        scannedPackedTensors_.insert(record.tensor);
    }
    bool owned = false;
    if (const std::shared_ptr<DeepSeekV4PinnedWeightCache> tier = pinnedTier()) {
        const auto bytes = static_cast<std::uint64_t>(stride);
        owned = tier->fillBlockFP8(layer_, record.tensor, *weights, bytes,
                                   DeepSeekV4PinnedWeightCache::blockFP8ResidentBytes(bytes, g.rows, g.cols));
    }
    return LoadedBlockFP8{.weights = std::move(*weights), .residentTierOwns = owned};
}

DeepSeekV4LayerArtifact::LoadedPlain DeepSeekV4LayerArtifact::loadPlainTensor(
    const std::string& tensor, PlainDType dtype, const std::vector<std::int64_t>& shape,
    const CheckCancellation& checkCancellation) const {
    const auto found = plain_.find(tensor);
    if (found == plain_.end()) {
        refuseLayerUnitReads("manifest has no plain tensor '" + tensor + "'");
    }
    const PlainRecord& record = found->second;
    if (record.dtype != dtype || record.shape != shape || dtype == PlainDType::int64) {
        refuseLayerUnitReads(tensor + " is " + std::string(rawValue(record.dtype)) + printedShape(record.shape) +
                             ", expected " + std::string(rawValue(dtype)) + printedShape(shape));
    }
    if (!fitsArrayShape(shape)) {
        refuseLayerUnitReads(tensor + " byte length is not representable by this process");
    }
    const std::shared_ptr<DeepSeekV4PinnedWeightCache> tier = pinnedTier();
    if (tier) {
        if (std::optional<tensor::array> pinned = tier->floatingArray(layer_, tensor)) {
            tier->noteServed(record.bytes);
            if (readAccounting_) {
                readAccounting_->recordPinnedServed(record.bytes);
            }
            if (phaseAccounting_) {
                phaseAccounting_->recordPinnedServed();
            }
            return LoadedPlain{.array = std::move(*pinned), .residentTierOwns = true};
        }
    }
    deepseek_v4::SlackedBuffer buffer = readPlainBytes(record, checkCancellation);
    tensor::array array(buffer.data, arrayShape(shape),
                        dtype == PlainDType::bfloat16 ? tensor::bfloat16 : tensor::float32,
                        [giveBack = buffer.base.release()](void*) { giveBack(); });
    deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::weightMaterialisation, {array});
    bool owned = false;
    if (tier) {
        owned = tier->fillFloating(layer_, tensor, array, record.bytes, record.bytes);
    }
    return LoadedPlain{.array = std::move(array), .residentTierOwns = owned};
}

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
    DeepSeekV4TokenExpertMap map =
        loadExpertMap(tensor, vocabularySize, expertsPerToken, expertCount, checkCancellation);
    const std::lock_guard lock(staticStateLock_);
    tokenExpertMaps_.insert_or_assign(key, map);
    return map;
}

}  // namespace corvane
