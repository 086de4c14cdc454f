// Reads from an opened block unit: lookups, expert placements, the dense reads and the FP8 matrices
// and plain tensors over them, staging ahead of use and the unit's byte figures.
#include <algorithm>
#include <cstring>
#include <limits>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-weights/reads/JoinedRanges.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

using v41::artifactError;
using v41::expertsError;

// Lets the staged tickets go while every member, `reads_` included, is still alive.
DeepSeekV41BlockArtifact::~DeepSeekV41BlockArtifact() { unstageAll(); }

std::string DeepSeekV41BlockArtifact::tensorName(DeepSeekV41BlockMatrix matrix) const {
    return prefix_ + std::string(rawValue(matrix));
}

std::string DeepSeekV41BlockArtifact::tensorName(DeepSeekV41BlockVector vector) const {
    return prefix_ + std::string(rawValue(vector));
}

// Throws instead of returning null, so callers use the record unchecked. The reference points into
// `matrices_` and lasts only as long as its entry there.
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

// A missing projection is refused with the experts case of the error, where the matrix and plain
// lookups use the artifact case.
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

std::pair<std::int64_t, std::int64_t> DeepSeekV41BlockArtifact::matrixShape(DeepSeekV41BlockMatrix matrix) const {
    const TileGeometry& geometry = matrixRecord(matrix).layout.geometry;
    return {geometry.rows, geometry.cols};
}

std::int64_t DeepSeekV41BlockArtifact::expertTileStride(DeepSeekV41ExpertProjection projection) const {
    return expertRecord(projection).layout.tileStride;
}

std::int64_t DeepSeekV41BlockArtifact::expertTileCount(DeepSeekV41ExpertProjection projection) const {
    return expertRecord(projection).layout.tileCount;
}

// Finds where one expert's share of a shared tile lies. The expert's slot divided by the members
// per tile gives the tile, the remainder its place in it: with 2 members per tile, slot 5 is tile
// 2, half 1. File offsets are computed with overflow checks, and nothing is read here.
DeepSeekV41ExpertPlacement DeepSeekV41BlockArtifact::placement(std::int64_t expert,
                                                               DeepSeekV41ExpertProjection projection) const {
    const ExpertRecord& record = expertRecord(projection);
    // The slot comes from a map and need not equal the expert's number; an expert without a slot
    // is refused.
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
    // Both results are empty after an overflow, so this test has to come before either is
    // dereferenced below.
    if (!packedTile || !tileOffset) throw expertsError(overflow);
    // Bits of the whole tile become bytes first, then one member's share: 8 rows by 64 columns at
    // 8 bits are 512 bytes, so with 2 members each holds 256 and half 1 starts at byte 256.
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
    // The scales of all members follow one another from the tile's scale offset, in the same order
    // as the packed shares.
    placement.scaleOffsetInTile = layout.scaleOffsetInTile + half * scaleBytes;
    placement.scaleBytes = scaleBytes;
    placement.scaleGroupSize = geometry.groupSize;
    return placement;
}

// Gives the same split as placement() without the byte offsets. The members per tile are taken
// from the gate projection, so the pair holds for another projection only if that one packs as
// many per tile.
std::pair<std::int64_t, std::int64_t> DeepSeekV41BlockArtifact::tileAndHalf(std::int64_t expert) const {
    const auto slot = expertSlots_.find(expert);
    if (slot == expertSlots_.end()) {
        throw expertsError("expert " + std::to_string(expert) + " is outside 0..<" + std::to_string(expertCount()) +
                           " in " + unitID_);
    }
    const std::int64_t m = expertRecord(DeepSeekV41ExpertProjection::gate).membersPerTile;
    return {slot->second / m, slot->second % m};
}

// Replaces the source of later reads only; tickets already staged stay as they are. After a null
// pointer the next reads() call builds a pipeline of its own.
void DeepSeekV41BlockArtifact::setReads(std::shared_ptr<DeepSeekV41UnitReads> reads) {
    const std::lock_guard<std::mutex> held(stagingLock_);
    reads_ = std::move(reads);
}

// Builds the unit's own pipeline on first use if none was set. The lock is held throughout, so
// concurrent callers get the same object. Since `stagingLock_` is not recursive, nobody may call
// this while holding it; landedTensor() and stageDense() close their locked blocks first.
std::shared_ptr<DeepSeekV41UnitReads> DeepSeekV41BlockArtifact::reads() const {
    const std::lock_guard<std::mutex> held(stagingLock_);
    if (!reads_) {
        constexpr std::int64_t granule = ReadPipelineConfiguration{}.granuleBytes;
        SaturatingSum bytes;
        bytes.add(denseArenaBytes(granule));
        for (const auto& [projection, record] : experts_) {
            const std::uint64_t tile =
                roundUp(static_cast<std::uint64_t>(std::max<std::int64_t>(record.layout.tileStride, 0)),
                        static_cast<std::uint64_t>(granule))
                    .value_or(UINT64_MAX);
            // Budgets for every tile of every projection at once: the stride rounded up to the
            // granule, plus one granule for a start that is not aligned.
            bytes.add(checkedMultiply(tile + granule,
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(record.layout.tileCount, 0)))
                          .value_or(UINT64_MAX));
        }
        if (engram_) bytes.add(engramRoundBytes);
        const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // The sum is unsigned and the pipeline takes a signed size, so it is capped first; a
        // larger value would turn negative in the cast.
        reads_ =
            DeepSeekV41UnitReads::ownPipeline(fileAccess_, static_cast<std::int64_t>(std::min(bytes.value, limit)));
    }
    return reads_;
}

// Lays out the dense reads once for both staging and single loads. Each matrix gets a read of its
// own, while plain tensors of one file may share one. The plan also records, per tensor, the index
// of its read and its offset inside that read.
DeepSeekV41BlockArtifact::DenseReads DeepSeekV41BlockArtifact::planDenseReads() const {
    DenseReads plan;
    for (const auto& [matrix, record] : matrices_) {
        // Recorded before the push, so the current size is the index the new read is about to get.
        plan.matrices[matrix] = {plan.reads.size(), 0};
        // Covers one tile from the first tile's offset; a negative stride becomes a zero length,
        // not a huge unsigned one.
        plan.reads.push_back({record.reference, record.bytes, record.layout.firstTileOffset,
                              static_cast<std::uint64_t>(std::max<std::int64_t>(record.layout.tileStride, 0))});
    }
    // The plain tensors of each file, joined where they lie close together.
    std::map<std::string, std::vector<DeepSeekV41BlockVector>> byFile;
    for (const auto& [vector, record] : plain_) byFile[record.reference].push_back(vector);
    for (const auto& [reference, vectors] : byFile) {
        std::vector<ByteSpan> spans;
        for (const DeepSeekV41BlockVector vector : vectors) {
            const PlainRecord& record = plain_.at(vector);
            spans.push_back({record.offset, record.bytes});
        }
        const JoinedRanges joined = joinRanges(spans, denseJoinGapBytes, largestDenseReadBytes);
        // joinRanges() numbers its reads from 0 for each file, so they are shifted by the reads
        // already planned: after 3 earlier reads, its read 1 becomes read 4.
        const std::size_t first = plan.reads.size();
        const std::uint64_t fileBytes = plain_.at(vectors.front()).fileBytes;
        for (const ByteSpan& read : joined.reads)
            plan.reads.push_back({reference, fileBytes, read.offset, read.length});
        // `vectors`, `spans` and `joined.places` run in step, so one index serves all three;
        // reordering any of them would send tensors to the wrong bytes.
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            plan.vectors[vectors[i]] = {first + joined.places[i].read, joined.places[i].offsetInRead};
        }
    }
    return plan;
}

// Room the dense reads need when each lands in whole granules. The extra granule covers an
// unaligned start: with a granule of 4096, 5000 bytes from offset 4000 end at 9000 and touch three
// granules, 12288 bytes, which is 8192 after rounding plus 4096.
std::uint64_t DeepSeekV41BlockArtifact::denseArenaBytes(std::int64_t granuleBytes) const {
    const auto granule = static_cast<std::uint64_t>(std::max<std::int64_t>(granuleBytes, 1));
    SaturatingSum bytes;
    for (const DeepSeekV41UnitReads::Range& read : denseReads_.reads) {
        bytes.add(roundUp(read.length, granule).value_or(UINT64_MAX));
        bytes.add(granule);
    }
    return bytes.value;
}

// Returns the landed read that holds one tensor, from the staged set if possible and by a new read
// otherwise. Exactly one of `matrix` and `vector` must be set, as the other branch dereferences
// the vector. The call blocks until the bytes are there.
DeepSeekV41BlockArtifact::Landed DeepSeekV41BlockArtifact::landedTensor(std::optional<DeepSeekV41BlockMatrix> matrix,
                                                                        std::optional<DeepSeekV41BlockVector> vector,
                                                                        const DenseReads::Place& place,
                                                                        const CancellationCheck* check) {
    std::optional<ReadTicket> ticket;
    {
        const std::lock_guard<std::mutex> held(stagingLock_);
        if (staged_) {
            // Taking is tracked per tensor, not per ticket, because several plain tensors can
            // share one joined read. Each tensor gets its staged read once; asking again submits a
            // new one. The staged set keeps its own ticket until unstageAll().
            const bool taken =
                matrix ? staged_->takenMatrices.contains(*matrix) : staged_->takenVectors.contains(*vector);
            if (!taken) {
                ticket = staged_->tickets.at(place.read);
                if (matrix) staged_->takenMatrices.insert(*matrix);
                if (vector) staged_->takenVectors.insert(*vector);
            }
        }
    }
    if (!ticket) {
        if (check != nullptr && *check) (*check)();
        // Submitted outside the lock above, since reads() takes that lock itself.
        ticket = reads()->submit(denseReads_.reads.at(place.read), ReadKind::dense, 0, false);
    }
    // Times the wait alone, so a staged read that has already landed counts for almost nothing.
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    (void)ticket->wait();
    if (profile_) {
        profile_->recordDensePread(static_cast<std::int64_t>(ticket->request().length),
                                   MonotonicClock::nowNanoseconds() - started);
    }
    // A cancellation that came while the read was on its way ends the load here.
    if (check != nullptr && *check) (*check)();
    return {std::move(*ticket), place.offsetInRead};
}

// Loads one matrix as packed weights: check the layout, land the tile, verify its digest if asked,
// then pass it to the finiteness check. With `copy` the weights get a buffer of their own; without
// it they use the landed bytes in place.
BlockFP8Weights DeepSeekV41BlockArtifact::fp8Matrix(DeepSeekV41BlockMatrix matrix, bool verifyDigests,
                                                    DeepSeekV4PhaseAccounting* accounting,
                                                    const CancellationCheck* check, bool copy) {
    const MatrixRecord& record = matrixRecord(matrix);
    const QuantizedTileContainer::Layout& layout = record.layout;
    const auto needed = checkedAdd(layout.scaleOffsetInTile, layout.geometry.scaleBytesPerTile());
    // Checked before any read, since the scales must end inside the tile: a scale offset of 4096
    // with 128 scale bytes needs a stride of at least 4224.
    if (!needed || layout.tileStride < *needed) {
        throw artifactError(record.reference + " tile 0 is not one whole " + std::to_string(layout.tileStride) +
                            "-byte tile");
    }
    // Memoizing is asked for only when the file access assures a rooted descriptor identity and
    // this call does not verify digests.
    const bool memoize =
        !verifyDigests && fileAccess_.identityAssurance == ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
    const Landed landed = landedTensor(matrix, std::nullopt, denseReads_.matrices.at(matrix), check);
    const std::span<std::byte> tile =
        landed.ticket.bytes().subspan(landed.offset, static_cast<std::size_t>(layout.tileStride));
    if (verifyDigests) {
        TileDigestPolicy::verifyTile(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(tile.data()), tile.size()), layout, 0);
    }
    if (copy) {
        auto buffer = std::make_shared<AlignedBuffer>(layout.tileStride);
        std::memcpy(buffer->pointer(), tile.data(), tile.size());
        return packedFiniteness_.blockFP8Weights(record.tensor, memoize, accounting, buffer, layout);
    }
    // `landed` ends with this call, so a ticket goes along with the raw pointer to keep its bytes
    // held.
    return packedFiniteness_.blockFP8Weights(record.tensor, memoize, accounting, tile.data(),
                                             std::make_shared<const ReadTicket>(landed.ticket), layout);
}

tensor::array DeepSeekV41BlockArtifact::plainTensor(DeepSeekV41BlockVector vector, const CancellationCheck* check,
                                                    bool copy) {
    const PlainRecord& record = plainRecord(vector);
    // Refused before the read: the length must be non-zero and fit a signed 64-bit value.
    if (record.bytes == 0 || record.bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        throw artifactError(record.tensor + " byte length is not representable by this process");
    }
    const Landed landed = landedTensor(std::nullopt, vector, denseReads_.vectors.at(vector), check);
    const std::span<std::byte> bytes =
        landed.ticket.bytes().subspan(landed.offset, static_cast<std::size_t>(record.bytes));
    const tensor::Shape shape = arrayShape(record.shape);
    tensor::array array = copy ? copiedArray(bytes, shape, arrayDType(record.dtype))
                               : ticketArray(landed.ticket, bytes, shape, arrayDType(record.dtype));
    // Evaluated here, while `landed` still holds the bytes the array is made from.
    array.eval();
    return array;
}

// Submits all dense reads together, or raises those already staged. A repeated call ahead of use
// changes nothing; a call for use now gives the waiting tickets the new priority. Tensors already
// taken are not read again until unstageAll() clears the set. Every path returns denseReadBytes().
std::uint64_t DeepSeekV41BlockArtifact::stageDense(const CancellationCheck* check, std::int64_t priority, bool ahead) {
    std::vector<ReadTicket> needed;
    {
        const std::lock_guard<std::mutex> held(stagingLock_);
        if (staged_ && ahead) return denseReadBytes();
        // Copied so that the pipeline can be called after the lock is released.
        if (staged_) needed = staged_->tickets;
    }
    if (!needed.empty()) {
        // Staged ahead and wanted now: none of them waits for the read-ahead's room any more.
        reads()->pipeline()->reprioritize(needed, priority);
        return denseReadBytes();
    }
    if (check != nullptr && *check) (*check)();
    std::vector<ReadTicket> tickets = reads()->submit(denseReads_.reads, ReadKind::dense, priority, ahead);
    const std::lock_guard<std::mutex> held(stagingLock_);
    // Both taken sets start empty, so each tensor can be claimed once from this staging.
    staged_ = Staged{std::move(tickets), {}, {}};
    return denseReadBytes();
}

void DeepSeekV41BlockArtifact::unstageAll() {
    // Declared outside the locked block so that the tickets are destroyed after the lock is
    // released. Tickets that landedTensor() has handed out are copies and stay valid.
    std::optional<Staged> dropped;
    {
        const std::lock_guard<std::mutex> held(stagingLock_);
        dropped.swap(staged_);
    }
}

// True means the next load will claim a staged read, not that its bytes have landed.
bool DeepSeekV41BlockArtifact::hasStaged(DeepSeekV41BlockMatrix matrix) const {
    const std::lock_guard<std::mutex> held(stagingLock_);
    return staged_ && matrices_.contains(matrix) && !staged_->takenMatrices.contains(matrix);
}

bool DeepSeekV41BlockArtifact::hasStaged(DeepSeekV41BlockVector vector) const {
    const std::lock_guard<std::mutex> held(stagingLock_);
    return staged_ && plain_.contains(vector) && !staged_->takenVectors.contains(vector);
}

// Adds up the records' own sizes, without the joined gaps and granule rounding that
// denseArenaBytes() sees. An overflow gives 0.
std::uint64_t DeepSeekV41BlockArtifact::denseReadBytes() const {
    std::optional<std::uint64_t> sum = 0;
    for (const auto& entry : matrices_) sum = checkedAdd(sum, entry.second.bytes);
    for (const auto& entry : plain_) sum = checkedAdd(sum, entry.second.bytes);
    return sum.value_or(0);
}

// Estimates the loaded size: packed bits as bytes, one byte per row and column group for the
// scales, and the plain tensors. A matrix of 1024 by 4096 at 8 bits with groups of 32 counts
// 4194304 + 131072 bytes. Negative geometry or overflow makes the whole figure 0.
std::uint64_t DeepSeekV41BlockArtifact::denseResidentBytes() const {
    std::optional<std::uint64_t> sum = 0;
    for (const auto& entry : matrices_) {
        const TileGeometry& geometry = entry.second.layout.geometry;
        if (geometry.rows < 0 || geometry.cols < 0 || geometry.bits < 0) return 0;
        const auto rows = static_cast<std::uint64_t>(geometry.rows);
        const auto cols = static_cast<std::uint64_t>(geometry.cols);
        // Keeps the division below from meeting a zero or negative group size.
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

// Counts rows times a 32nd of the columns, so 64 by 128 gives 256. An empty shape or an overflow
// gives INT64_MAX, which reads as too large, not as free.
std::int64_t DeepSeekV41BlockArtifact::scaleExpansionBytes(DeepSeekV41BlockMatrix matrix) const {
    const TileGeometry& geometry = matrixRecord(matrix).layout.geometry;
    if (geometry.rows < 1 || geometry.cols < 1) return INT64_MAX;
    return checkedMultiply(geometry.rows, geometry.cols / 32).value_or(INT64_MAX);
}

// A single matrix reporting INT64_MAX decides the result; a unit without matrices gives 0.
std::int64_t DeepSeekV41BlockArtifact::largestScaleExpansionBytes() const {
    std::int64_t largest = 0;
    for (const auto& entry : matrices_) largest = std::max(largest, scaleExpansionBytes(entry.first));
    return largest;
}

}  // namespace corvane
