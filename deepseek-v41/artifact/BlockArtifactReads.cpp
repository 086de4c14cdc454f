// Reads from an opened block unit: lookups, expert placements, FP8 matrices, plain tensors,
// staging ahead of use, engram rows and the unit's byte figures.
#include <cstring>

#include "array-bridge/weights/WrappedBuffers.hpp"
#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/artifact/UnitFiles.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

using v41::artifactError;
using v41::engramError;
using v41::expertsError;

namespace {

tensor::Dtype arrayDType(DeepSeekV41PlainDType dtype) {
    return dtype == DeepSeekV41PlainDType::float32 ? tensor::float32 : tensor::bfloat16;
}

}  // namespace

DeepSeekV41BlockArtifact::~DeepSeekV41BlockArtifact() { unstageAll(); }

std::string DeepSeekV41BlockArtifact::tensorName(DeepSeekV41BlockMatrix matrix) const {
    return prefix_ + std::string(rawValue(matrix));
}

std::string DeepSeekV41BlockArtifact::tensorName(DeepSeekV41BlockVector vector) const {
    return prefix_ + std::string(rawValue(vector));
}

const DeepSeekV41BlockArtifact::MatrixRecord& DeepSeekV41BlockArtifact::matrixRecord(DeepSeekV41BlockMatrix m) const {
    const auto found = matrices_.find(m);
    if (found == matrices_.end()) throw artifactError(unitID_ + " has no FP8 tensor '" + tensorName(m) + "'");
    return found->second;
}

const DeepSeekV41BlockArtifact::PlainRecord& DeepSeekV41BlockArtifact::plainRecord(DeepSeekV41BlockVector v) const {
    const auto found = plain_.find(v);
    if (found == plain_.end()) throw artifactError(unitID_ + " has no plain tensor '" + tensorName(v) + "'");
    return found->second;
}

const DeepSeekV41BlockArtifact::ExpertRecord& DeepSeekV41BlockArtifact::expertRecord(
    DeepSeekV41ExpertProjection projection) const {
    const auto found = experts_.find(projection);
    if (found == experts_.end()) {
        throw expertsError(unitID_ + " has no routed-expert container for '" + std::string(rawValue(projection)) + "'");
    }
    return found->second;
}

std::vector<DeepSeekV41BlockMatrix> DeepSeekV41BlockArtifact::publishedMatrices() const {
    std::vector<DeepSeekV41BlockMatrix> list;
    for (const auto& entry : matrices_) list.push_back(entry.first);
    return list;
}

std::vector<DeepSeekV41BlockVector> DeepSeekV41BlockArtifact::publishedVectors() const {
    std::vector<DeepSeekV41BlockVector> list;
    for (const auto& entry : plain_) list.push_back(entry.first);
    return list;
}

std::pair<std::int64_t, std::int64_t> DeepSeekV41BlockArtifact::matrixShape(DeepSeekV41BlockMatrix matrix) const {
    const TileGeometry& geometry = matrixRecord(matrix).layout.geometry;
    return {geometry.rows, geometry.cols};
}

std::pair<DeepSeekV41PlainDType, std::vector<std::int64_t>> DeepSeekV41BlockArtifact::plainTypeAndShape(
    DeepSeekV41BlockVector vector) const {
    const PlainRecord& record = plainRecord(vector);
    return {record.dtype, record.shape};
}

std::int64_t DeepSeekV41BlockArtifact::expertTileStride(DeepSeekV41ExpertProjection projection) const {
    return expertRecord(projection).layout.tileStride;
}

std::int64_t DeepSeekV41BlockArtifact::expertTileCount(DeepSeekV41ExpertProjection projection) const {
    return expertRecord(projection).layout.tileCount;
}

DeepSeekV41ExpertPlacement DeepSeekV41BlockArtifact::placement(std::int64_t expert,
                                                               DeepSeekV41ExpertProjection projection) const {
    const ExpertRecord& record = expertRecord(projection);
    const auto slot = expertSlots_.find(expert);
    if (slot == expertSlots_.end()) {
        throw expertsError("expert " + std::to_string(expert) + " is outside 0..<" + std::to_string(expertCount()) +
                           " in " + unitID_);
    }
    const QuantizedTileContainer::Layout& layout = record.layout;
    const TileGeometry& geometry = layout.geometry;
    const std::int64_t m = record.membersPerTile;
    const std::int64_t tile = slot->second / m;
    const std::int64_t half = slot->second % m;
    const std::string overflow =
        unitID_ + " placement of expert " + std::to_string(expert) + " does not fit in 64 bits";
    const auto packedTile = checkedMultiply(checkedMultiply(geometry.rows, geometry.cols), geometry.bits);
    const auto tileSpan =
        checkedMultiply(static_cast<std::uint64_t>(tile), static_cast<std::uint64_t>(layout.tileStride));
    const auto tileOffset = tileSpan ? checkedAdd(layout.firstTileOffset, *tileSpan) : std::nullopt;
    if (!packedTile || !tileOffset) throw expertsError(overflow);
    const std::int64_t packedBytes = *packedTile / 8 / m;
    const std::int64_t scaleBytes = geometry.scaleBytesPerTile() / m;
    DeepSeekV41ExpertPlacement placement;
    placement.expert = expert;
    placement.projection = projection;
    placement.fileReference = record.reference;
    placement.tile = tile;
    placement.half = half;
    placement.rows = record.rowsPerMember;
    placement.columns = geometry.cols;
    placement.tileOffset = *tileOffset;
    placement.tileStride = layout.tileStride;
    placement.packedOffsetInTile = half * packedBytes;
    placement.packedBytes = packedBytes;
    placement.scaleOffsetInTile = layout.scaleOffsetInTile + half * scaleBytes;
    placement.scaleBytes = scaleBytes;
    placement.scaleGroupSize = geometry.groupSize;
    return placement;
}

std::pair<std::int64_t, std::int64_t> DeepSeekV41BlockArtifact::tileAndHalf(std::int64_t expert) const {
    const auto slot = expertSlots_.find(expert);
    if (slot == expertSlots_.end()) {
        throw expertsError("expert " + std::to_string(expert) + " is outside 0..<" + std::to_string(expertCount()) +
                           " in " + unitID_);
    }
    const std::int64_t m = expertRecord(DeepSeekV41ExpertProjection::gate).membersPerTile;
    return {slot->second / m, slot->second % m};
}

void DeepSeekV41BlockArtifact::readRange(int descriptor, const std::string& reference, std::uint64_t offset,
                                         std::int64_t length, void* destination, const CancellationCheck* check) const {
    DeepSeekV41ConcurrentRead::read(descriptor, reference, static_cast<std::int64_t>(offset), length, destination,
                                    readDepth_, check, readEnvironment_);
}

std::shared_ptr<AlignedBuffer> DeepSeekV41BlockArtifact::readMatrixTile(const MatrixRecord& record,
                                                                        DeepSeekV41DecodeProfile* profile,
                                                                        const CancellationCheck* check) const {
    const v41::UnitFile file(fileAccess_, record.reference);
    const QuantizedTileContainer::Layout& layout = record.layout;
    const std::uint64_t length = file.length();
    if (length != record.bytes || length != layout.fileBytes()) {
        throw artifactError(record.reference + " changed length after manifest reconciliation");
    }
    if (layout.tileStride < 1 || layout.firstTileOffset > static_cast<std::uint64_t>(INT64_MAX) ||
        !checkedAdd(static_cast<std::int64_t>(layout.firstTileOffset), layout.tileStride)) {
        throw artifactError(record.reference + " has an unrepresentable read range");
    }
    auto buffer = std::make_shared<AlignedBuffer>(layout.tileStride);
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    readRange(file.descriptor(), record.reference, layout.firstTileOffset, layout.tileStride, buffer->pointer(), check);
    if (profile != nullptr) {
        profile->recordDensePread(layout.tileStride, MonotonicClock::nowNanoseconds() - started);
    }
    return buffer;
}

BlockFP8Weights DeepSeekV41BlockArtifact::fp8Matrix(DeepSeekV41BlockMatrix matrix, bool verifyDigests,
                                                    DeepSeekV4PhaseAccounting* accounting,
                                                    const CancellationCheck* check) {
    const MatrixRecord& record = matrixRecord(matrix);
    const bool memoize =
        !verifyDigests && fileAccess_.identityAssurance == ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
    std::shared_ptr<AlignedBuffer> tile;
    {
        const std::lock_guard<std::mutex> held(stagingLock_);
        const auto staged = stagedTiles_.find(matrix);
        if (staged != stagedTiles_.end()) {
            tile = std::move(staged->second);
            stagedTiles_.erase(staged);
        }
    }
    if (!tile) tile = readMatrixTile(record, profile_.get(), check);
    const QuantizedTileContainer::Layout& layout = record.layout;
    const auto needed = checkedAdd(layout.scaleOffsetInTile, layout.geometry.scaleBytesPerTile());
    if (!needed || layout.tileStride < *needed) {
        throw artifactError(record.reference + " tile 0 is not one whole " + std::to_string(layout.tileStride) +
                            "-byte tile");
    }
    if (verifyDigests) {
        TileDigestPolicy::verifyTile(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(tile->pointer()),
                                          static_cast<std::size_t>(tile->count())),
            layout, 0);
    }
    return packedFiniteness_.blockFP8Weights(record.tensor, memoize, accounting, tile, layout);
}

std::vector<std::uint8_t> DeepSeekV41BlockArtifact::readPlainRecord(int descriptor, const PlainRecord& record,
                                                                    DeepSeekV41DecodeProfile* profile,
                                                                    const CancellationCheck* check) const {
    if (fileLength(descriptor, record.reference) != record.fileBytes) {
        throw artifactError(record.reference + " changed length after manifest reconciliation");
    }
    if (record.bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        throw artifactError(record.tensor + " byte length is not representable by this process");
    }
    if (record.bytes == 0 || record.offset > static_cast<std::uint64_t>(INT64_MAX) ||
        !checkedAdd(static_cast<std::int64_t>(record.offset), static_cast<std::int64_t>(record.bytes))) {
        throw artifactError(record.reference + " has an unrepresentable read range");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(record.bytes));
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    readRange(descriptor, record.reference, record.offset, static_cast<std::int64_t>(record.bytes), bytes.data(),
              check);
    if (profile != nullptr) {
        profile->recordDensePread(static_cast<std::int64_t>(record.bytes), MonotonicClock::nowNanoseconds() - started);
    }
    return bytes;
}

tensor::array DeepSeekV41BlockArtifact::plainTensor(DeepSeekV41BlockVector vector, const CancellationCheck* check) {
    const PlainRecord& record = plainRecord(vector);
    std::optional<std::vector<std::uint8_t>> bytes;
    {
        const std::lock_guard<std::mutex> held(stagingLock_);
        const auto staged = stagedPlain_.find(vector);
        if (staged != stagedPlain_.end()) {
            bytes = std::move(staged->second);
            stagedPlain_.erase(staged);
        }
    }
    if (!bytes) {
        const v41::UnitFile file(fileAccess_, record.reference);
        bytes = readPlainRecord(file.descriptor(), record, profile_.get(), check);
    }
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes->size()));
    if (buffer == nullptr) throw std::bad_alloc();
    std::memcpy(buffer, bytes->data(), bytes->size());
    PendingReleases releases({[buffer] { std::free(buffer); }});
    tensor::Shape shape;
    for (const std::int64_t dimension : record.shape) shape.push_back(static_cast<std::int32_t>(dimension));
    tensor::array array = releases.wrap(0, buffer, shape, arrayDType(record.dtype));
    array.eval();
    return array;
}

std::uint64_t DeepSeekV41BlockArtifact::stageDense(const CancellationCheck* check) {
    std::uint64_t staged = 0;
    try {
        for (const auto& entry : matrices_) {
            std::shared_ptr<AlignedBuffer> tile = readMatrixTile(entry.second, nullptr, check);
            {
                const std::lock_guard<std::mutex> held(stagingLock_);
                stagedTiles_[entry.first] = tile;
            }
            staged += static_cast<std::uint64_t>(entry.second.layout.tileStride);
        }
        for (const auto& entry : plain_) {
            std::vector<std::uint8_t> bytes;
            {
                const v41::UnitFile file(fileAccess_, entry.second.reference);
                bytes = readPlainRecord(file.descriptor(), entry.second, nullptr, check);
            }
            staged += bytes.size();
            const std::lock_guard<std::mutex> held(stagingLock_);
            stagedPlain_[entry.first] = std::move(bytes);
        }
    } catch (...) {
        unstageAll();
        throw;
    }
    return staged;
}

void DeepSeekV41BlockArtifact::unstageAll() {
    std::map<DeepSeekV41BlockMatrix, std::shared_ptr<AlignedBuffer>> tiles;
    std::map<DeepSeekV41BlockVector, std::vector<std::uint8_t>> plain;
    {
        const std::lock_guard<std::mutex> held(stagingLock_);
        tiles.swap(stagedTiles_);
        plain.swap(stagedPlain_);
    }
}

bool DeepSeekV41BlockArtifact::hasStaged(DeepSeekV41BlockMatrix matrix) const {
    const std::lock_guard<std::mutex> held(stagingLock_);
    return stagedTiles_.contains(matrix);
}

bool DeepSeekV41BlockArtifact::hasStaged(DeepSeekV41BlockVector vector) const {
    const std::lock_guard<std::mutex> held(stagingLock_);
    return stagedPlain_.contains(vector);
}

std::vector<EngramRowPageContainer::Row> DeepSeekV41BlockArtifact::engramRows(
    const std::vector<std::uint64_t>& rows) const {
    if (!engram_) throw engramError(unitID_ + " publishes no engram table");
    std::map<std::int64_t, std::vector<std::uint64_t>> byPart;
    std::map<std::int64_t, const DeepSeekV41EngramGeometry::Part*> parts;
    for (const std::uint64_t row : rows) {
        const DeepSeekV41EngramGeometry::Part* part = engram_->partContainingRow(row);
        if (part == nullptr) {
            throw engramError("row " + std::to_string(row) + " is outside the " + std::to_string(engram_->tableRows) +
                              "-row table of " + unitID_);
        }
        byPart[part->partIndex].push_back(row);
        parts[part->partIndex] = part;
    }
    std::map<std::uint64_t, EngramRowPageContainer::Row> read;
    for (const auto& entry : byPart) {
        const DeepSeekV41EngramGeometry::Part& part = *parts.at(entry.first);
        const v41::UnitFile file(fileAccess_, part.fileReference);
        for (EngramRowPageContainer::Row& row :
             EngramRowPageContainer::readRows(file.descriptor(), part.fileReference, part.layout, entry.second)) {
            const std::uint64_t number = row.row;
            read[number] = std::move(row);
        }
    }
    std::vector<EngramRowPageContainer::Row> result;
    result.reserve(rows.size());
    for (const std::uint64_t row : rows) result.push_back(read.at(row));
    return result;
}

EngramRowPageContainer::Row DeepSeekV41BlockArtifact::engramRow(std::uint64_t row) const {
    return engramRows({row}).front();
}

std::uint64_t DeepSeekV41BlockArtifact::denseReadBytes() const {
    std::optional<std::uint64_t> sum = 0;
    for (const auto& entry : matrices_) sum = checkedAdd(sum, entry.second.bytes);
    for (const auto& entry : plain_) sum = checkedAdd(sum, entry.second.bytes);
    return sum.value_or(0);
}

std::uint64_t DeepSeekV41BlockArtifact::denseResidentBytes() const {
    std::optional<std::uint64_t> sum = 0;
    for (const auto& entry : matrices_) {
        const TileGeometry& geometry = entry.second.layout.geometry;
        if (geometry.rows < 0 || geometry.cols < 0 || geometry.bits < 0) return 0;
        const auto rows = static_cast<std::uint64_t>(geometry.rows);
        const auto cols = static_cast<std::uint64_t>(geometry.cols);
        const std::uint64_t group = geometry.groupSize > 1 ? static_cast<std::uint64_t>(geometry.groupSize) : 1;
        const auto packed = checkedMultiply(checkedMultiply(rows, cols), static_cast<std::uint64_t>(geometry.bits));
        if (!packed) return 0;
        sum = checkedAdd(sum, *packed / 8);
        sum = checkedAdd(sum, checkedMultiply(rows, cols / group).value_or(UINT64_MAX));
        if (!sum) return 0;
    }
    for (const auto& entry : plain_) sum = checkedAdd(sum, entry.second.bytes);
    return sum.value_or(0);
}

std::int64_t DeepSeekV41BlockArtifact::scaleExpansionBytes(DeepSeekV41BlockMatrix matrix) const {
    const TileGeometry& geometry = matrixRecord(matrix).layout.geometry;
    if (geometry.rows < 1 || geometry.cols < 1) return INT64_MAX;
    return checkedMultiply(geometry.rows, geometry.cols / 32).value_or(INT64_MAX);
}

std::int64_t DeepSeekV41BlockArtifact::largestScaleExpansionBytes() const {
    std::int64_t largest = 0;
    for (const auto& entry : matrices_) largest = std::max(largest, scaleExpansionBytes(entry.first));
    return largest;
}

}  // namespace corvane
