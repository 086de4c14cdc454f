// What a generation step reads of the global unit: embedding rows, the head parameters, the output
// head in row windows (and its resident copy), the final hidden and the logits.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

namespace {

using Phase = DeepSeekV4PhaseAccounting::Phase;
constexpr std::int64_t int64Largest = std::numeric_limits<std::int64_t>::max();
// Sizes are rounded up to this granule, and one more is added per read: a range that starts inside
// a granule can touch one more than its rounded length.
constexpr std::uint64_t globalReadGranuleBytes = 16384;
// Embedding rows a unit read on its own may hold landed at once beside its windows.
constexpr std::uint64_t ownPipelineRowBytes = std::uint64_t{4} << 20;
constexpr std::int64_t ownPipelineDepth = 4;

[[noreturn]] void refuseGlobalUnitReads(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)});
}

// Rounds up to whole granules: 0 stays 0, 1 becomes 16384 and 16385 becomes 32768.
std::uint64_t globalGranules(std::uint64_t bytes) {
    return (bytes + globalReadGranuleBytes - 1) / globalReadGranuleBytes * globalReadGranuleBytes;
}

}  // namespace

// Bytes go back through free, so this deleter may only hold memory of the malloc family.
void DeepSeekV4GlobalArtifact::FreeBytes::operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }

// Builds the unit's own reads on first use, under the lock, so that concurrent callers share one
// set. The layer count of 0 leaves two slots per pass, the embedding rows at 0 and the head at 1.
std::shared_ptr<DeepSeekV4WeightReads> DeepSeekV4GlobalArtifact::reads() const {
    const std::lock_guard lock(readsLock_);
    if (!reads_) reads_ = DeepSeekV4WeightReads::deferred(defaultReadsConfiguration(), fileAccess_, 0);
    return reads_;
}

// Callers that already took the former reads keep them through their own shared pointer. Attaching
// null makes the next reads() build the unit's own again.
void DeepSeekV4GlobalArtifact::attachReads(std::shared_ptr<DeepSeekV4WeightReads> reads) {
    const std::lock_guard lock(readsLock_);
    reads_ = std::move(reads);
}

// Bytes of the largest head window, at 2 bytes per value: 100 rows of 4 columns with at most 32
// rows per read give 32 * 4 * 2 = 256. An empty table or a limit below 1 gives 0.
std::uint64_t DeepSeekV4GlobalArtifact::headWindowReadBytes(std::int64_t rows, std::int64_t columns,
                                                            std::int64_t maximumRowsPerRead) {
    const std::int64_t read = std::min(maximumRowsPerRead, rows);
    if (read < 1 || columns < 1) return 0;
    return static_cast<std::uint64_t>(read) * static_cast<std::uint64_t>(columns) * 2;
}

std::uint64_t DeepSeekV4GlobalArtifact::headParameterBytes(const std::vector<std::uint64_t>& parameterBytes) {
    // A manifest's sizes are priced before any file holds them to account: the sum saturates.
    SaturatingSum bytes;
    for (const std::uint64_t tensor : parameterBytes) {
        // A size that cannot be rounded up counts as UINT64_MAX and saturates the sum. Tensors of
        // 10 and 20000 bytes need 16384 + 16384 and 32768 + 16384, together 81920.
        bytes.add(roundUp(tensor, globalReadGranuleBytes).value_or(UINT64_MAX));
        bytes.add(globalReadGranuleBytes);
    }
    return bytes.value;
}

std::uint64_t DeepSeekV4GlobalArtifact::headWindowReadBytes() const {
    const Record& head = records_.at("head.weight");
    // The rank is checked before the two dimensions are indexed; a head of another rank is priced
    // at 0 here, and rowBytes refuses it when it is read.
    if (head.shape.size() != 2) return 0;
    return headWindowReadBytes(head.shape[0], head.shape[1], geometry_.maximumHeadRowsPerRead);
}

std::uint64_t DeepSeekV4GlobalArtifact::headParameterBytes() const {
    return headParameterBytes(census_.headParameterTensorBytes);
}

ReadPipelineConfiguration DeepSeekV4GlobalArtifact::defaultReadsConfiguration() const {
    const std::uint64_t window = globalGranules(headWindowReadBytes()) + globalReadGranuleBytes;
    ReadPipelineConfiguration configuration;
    // The arena has room for two head windows, all head parameters and the embedding row
    // allowance; the read-ahead size below is one of those two windows.
    configuration.arenaBytes = static_cast<std::int64_t>(2 * window + headParameterBytes() + ownPipelineRowBytes);
    configuration.readAheadBytes = static_cast<std::int64_t>(window);
    configuration.granuleBytes = static_cast<std::int64_t>(globalReadGranuleBytes);
    configuration.queueDepth = ownPipelineDepth;
    return configuration;
}

const DeepSeekV4GlobalArtifact::Record& DeepSeekV4GlobalArtifact::record(const std::string& tensor) const {
    // An unknown name leaves here as the map's std::out_of_range, not as a DeepSeekV4Error.
    return records_.at(tensor);
}

std::int64_t DeepSeekV4GlobalArtifact::rowBytes(const Record& record) const {
    if (record.dtype != PlainDType::bfloat16 || record.shape.size() != 2) {
        refuseGlobalUnitReads(record.tensor + " is not a row-addressable BF16 table");
    }
    // Checked before the doubling, so the product below cannot overflow.
    if (record.shape[1] > int64Largest / 2) {
        refuseGlobalUnitReads(record.tensor + " row size overflows Int");
    }
    return record.shape[1] * 2;
}

// Gives the file offset of a row after checking its range: with the table at offset 100 and rows
// of 8192 bytes, row 3 starts at 100 + 3 * 8192 = 24676.
std::uint64_t DeepSeekV4GlobalArtifact::rowOffset(const Record& record, std::int64_t row) const {
    if (row < 0 || row >= record.shape[0]) {
        refuseGlobalUnitReads("row " + std::to_string(row) + " is outside " + record.tensor + "'s " +
                              std::to_string(record.shape[0]) + " rows");
    }
    const auto bytes = static_cast<std::uint64_t>(rowBytes(record));
    const auto r = static_cast<std::uint64_t>(row);
    // Row 0 is left out because it would divide by zero, and its offset is the table's own. The
    // division tests the product and the sum together without computing either.
    if (r != 0 && bytes > (std::numeric_limits<std::uint64_t>::max() - record.offset) / r) {
        refuseGlobalUnitReads(record.tensor + " row offset overflows UInt64");
    }
    return record.offset + r * bytes;
}

// Compares the file's present length with the one in the record on every call. It takes readsLock_
// through reads(), so it must be called without that lock held.
void DeepSeekV4GlobalArtifact::checkRecordRange(const Record& record, std::uint64_t offset,
                                                std::uint64_t length) const {
    if (reads()->fileBytes(record.reference) != record.fileBytes) {
        refuseGlobalUnitReads(record.reference + " changed length after manifest reconciliation");
    }
    if (offset > static_cast<std::uint64_t>(int64Largest) || length > static_cast<std::uint64_t>(int64Largest)) {
        refuseGlobalUnitReads(record.reference + " has an unrepresentable read range");
    }
}

tensor::array DeepSeekV4GlobalArtifact::embeddingRows(const std::vector<std::int64_t>& tokenIDs,
                                                      const CheckCancellation& checkCancellation) const {
    const std::int64_t v = geometry_.vocabularySize;
    // Besides being meaningless, an empty request would make count the zero divisor in the
    // overflow check below.
    if (tokenIDs.empty()) {
        refuseGlobalUnitReads("embedding request contains no token ids");
    }
    // The ids are checked before the first request is built, so one bad id refuses the whole call
    // with nothing read.
    for (const std::int64_t id : tokenIDs) {
        if (id < 0 || id >= v) {
            refuseGlobalUnitReads("token id " + std::to_string(id) + " is outside 0..<" + std::to_string(v));
        }
    }
    const Record& table = record("embed.weight");
    const std::int64_t r = rowBytes(table);
    const auto count = static_cast<std::int64_t>(tokenIDs.size());
    // The count must also fit an int32, the type of the array's dimensions.
    if (r > int64Largest / count || count > std::numeric_limits<std::int32_t>::max()) {
        refuseGlobalUnitReads("embedding row buffer overflows Int");
    }
    checkCancellation();
    const std::shared_ptr<DeepSeekV4WeightReads> reads = this->reads();
    std::vector<DeepSeekV4WeightReads::Request> requests;
    requests.reserve(tokenIDs.size());
    // One request per id, in the order given: a repeated id is read again and gets its own output
    // row.
    for (const std::int64_t id : tokenIDs) {
        const std::uint64_t offset = rowOffset(table, id);
        checkRecordRange(table, offset, static_cast<std::uint64_t>(r));
        requests.push_back({table.reference, offset, static_cast<std::uint64_t>(r), ReadKind::dense,
                            reads->priority(0, DeepSeekV4WeightReads::Stage::dense), false});
    }
    std::uint8_t* buffer = hostBytes(static_cast<std::uint64_t>(r * count));
    // Owns the buffer while the reads run, so a failed read or a cancellation frees it; ownership
    // passes to the array only at the release below.
    std::unique_ptr<std::uint8_t, FreeBytes> owned(buffer);
    {
        // Each row is copied into place as its read lands and its room goes back at once.
        const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::deterministicRead);
        // The request's index, not its landing order, fixes the place: with rows of 8192 bytes,
        // request 2 goes to byte 16384.
        copyAsLanded(reads->submit(requests), [&](std::size_t i, std::span<const std::byte> row) {
            std::memcpy(buffer + static_cast<std::int64_t>(i) * r, row.data(), row.size());
        });
    }
    checkCancellation();
    const tensor::array rows = tensor::astype(
        adoptedArray(owned.release(), {static_cast<std::int32_t>(count), static_cast<std::int32_t>(table.shape[1])},
                     tensor::bfloat16),
        tensor::float32);
    deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::embedding, {rows});
    return rows;
}

tensor::array DeepSeekV4GlobalArtifact::headRows(std::int64_t first, std::int64_t count,
                                                 const CheckCancellation& checkCancellation) {
    // Goes through headWindow, so these rows may come from the resident head and may also advance
    // its filling.
    const tensor::array rows = tensor::astype(headWindow(first, count, checkCancellation), tensor::float32);
    deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::weightMaterialisation, {rows});
    return rows;
}

// Submits the whole head as consecutive windows and returns the tickets for attachHeadReads. With
// a resident head or a window outside the limit the result is empty, and headWindow then reads on
// demand.
std::shared_ptr<DeepSeekV4GlobalArtifact::HeadReads> DeepSeekV4GlobalArtifact::submitHeadReads(
    std::optional<std::int64_t> window, std::int64_t priority, bool ahead) {
    auto reads = std::make_shared<HeadReads>();
    const std::int64_t w = window.value_or(geometry_.maximumHeadRowsPerRead);
    if (hasResidentHead() || w < 1 || w > geometry_.maximumHeadRowsPerRead) return reads;
    reads->window = w;
    const Record& table = record("head.weight");
    const std::int64_t r = rowBytes(table);
    const std::int64_t v = geometry_.vocabularySize;
    std::vector<DeepSeekV4WeightReads::Request> requests;
    std::vector<std::int64_t> firsts;
    // A vocabulary of 10 with windows of 4 gives first rows 0, 4 and 8 with 4, 4 and 2 rows.
    for (std::int64_t first = 0; first < v; first += w) {
        const std::int64_t n = std::min(v - first, w);
        if (r > int64Largest / n) refuseGlobalUnitReads("head row buffer overflows Int");
        const std::uint64_t offset = rowOffset(table, first);
        checkRecordRange(table, offset, static_cast<std::uint64_t>(r * n));
        requests.push_back(
            {table.reference, offset, static_cast<std::uint64_t>(r * n), ReadKind::dense, priority, ahead});
        firsts.push_back(first);
    }
    // Submitted together once every range has passed its checks, so a refusal in the loop leaves
    // no read begun.
    std::vector<ReadTicket> tickets = this->reads()->submit(requests);
    // Tickets come back in request order, so index i pairs each with its first row, the key
    // headWindow looks up.
    for (std::size_t i = 0; i < tickets.size(); ++i) reads->byFirstRow.emplace(firsts[i], std::move(tickets[i]));
    return reads;
}

void DeepSeekV4GlobalArtifact::attachHeadReads(std::shared_ptr<HeadReads> reads) {
    const std::lock_guard lock(readsLock_);
    headReads_ = std::move(reads);
}

// Returns head rows in BF16 from the first source that has them: the resident head, a matching
// window read ahead, or a new read. The two file sources also feed the resident copy through
// fillResidentHead.
tensor::array DeepSeekV4GlobalArtifact::headWindow(std::int64_t first, std::int64_t count,
                                                   const CheckCancellation& checkCancellation) {
    const std::int64_t limit = geometry_.maximumHeadRowsPerRead;
    if (first < 0 || count < 1 || count > limit) {
        refuseGlobalUnitReads("head row request must be positive and no larger than " + std::to_string(limit));
    }
    // A sum that would overflow is pinned to the largest value, which the vocabulary check then
    // refuses; the sum itself is never computed.
    const std::int64_t end = first > int64Largest - count ? int64Largest : first + count;
    if (end > geometry_.vocabularySize) {
        refuseGlobalUnitReads("head rows " + std::to_string(first) + "..<" + std::to_string(end) +
                              " exceed the vocabulary");
    }
    const Record& table = record("head.weight");
    const std::int64_t r = rowBytes(table);
    const auto shape = tensor::Shape{static_cast<std::int32_t>(count), static_cast<std::int32_t>(table.shape[1])};
    std::optional<tensor::array> resident;
    std::shared_ptr<DeepSeekV4PinnedWeightCache> tier;
    {
        // The head and the tier are taken under one lock so that they belong together, and the
        // rest of the call works on these copies.
        const std::lock_guard lock(residentHeadLock_);
        resident = residentHead_;
        tier = pinnedTier_;
    }
    if (resident) {
        if (r <= int64Largest / count) {
            const auto bytes = static_cast<std::uint64_t>(r * count);
            if (tier) {
                tier->noteServed(bytes);
            }
            if (phaseAccounting_) {
                phaseAccounting_->recordPinnedServed();
            }
        }
        // A resident head answers without touching the file: no length check, read or cancellation
        // check happens on this path.
        return tensor::slice(*resident, {static_cast<std::int32_t>(first), 0},
                             {static_cast<std::int32_t>(end), static_cast<std::int32_t>(table.shape[1])});
    }
    if (r > int64Largest / count) {
        refuseGlobalUnitReads("head row buffer overflows Int");
    }
    const auto length = static_cast<std::uint64_t>(r * count);
    const std::uint64_t offset = rowOffset(table, first);
    // The length is checked before every window: a file that changed during the pass is refused.
    checkRecordRange(table, offset, length);
    checkCancellation();
    ReadTicket window;
    {
        // A window read ahead is taken out of the head reads: the array made over it is then the
        // only holder of its room.
        const std::lock_guard lock(readsLock_);
        if (headReads_) {
            const auto found = headReads_->byFirstRow.find(first);
            // The length must match too. If the ticket for row 4 covers 4 rows and only 2 are
            // wanted, it stays where it is and the rows are read anew.
            if (found != headReads_->byFirstRow.end() && found->second.request().length == length) {
                window = std::move(found->second);
                headReads_->byFirstRow.erase(found);
            }
        }
    }
    // Fetched after the block above has let go of readsLock_, since reads() takes the same lock.
    const std::shared_ptr<DeepSeekV4WeightReads> reads = this->reads();
    if (!window.valid()) {
        window = reads->submit({table.reference, offset, length, ReadKind::dense, reads->headPriority(), false});
    }
    const std::span<std::byte> landed = window.wait();
    checkCancellation();
    // The resident copy is taken while the ticket still holds the landed bytes; the returned array
    // is made over the read's own room.
    fillResidentHead(first, count, reinterpret_cast<const std::uint8_t*>(landed.data()));
    return ticketArray(window, landed, shape, tensor::bfloat16);
}

// Grows the resident copy one window at a time, strictly from row 0 upward. With 10 rows in
// windows of 4, the filled count goes 4, 8, 10; a repeated window or one that skips ahead is
// ignored and leaves the count alone.
void DeepSeekV4GlobalArtifact::fillResidentHead(std::int64_t first, std::int64_t count, const std::uint8_t* window) {
    const Record& table = record("head.weight");
    const std::int64_t r = rowBytes(table);
    const std::lock_guard lock(residentHeadLock_);
    if (!pinnedTier_ || residentHead_ || first != headFilledRows_) {
        return;
    }
    if (!headFillBuffer_) {
        // The tier is asked once, before the buffer is allocated. If it refuses, it is dropped
        // here, so later windows return at the first test and are not counted against it.
        if (!pinnedTier_->admitOutputHead(table.bytes)) {
            pinnedTier_.reset();
            return;
        }
        headFillBuffer_.reset(hostBytes(table.bytes));
        std::memset(headFillBuffer_.get(), 0, static_cast<std::size_t>(table.bytes));
    }
    const auto windowBytes = static_cast<std::size_t>(r * count);
    std::memcpy(headFillBuffer_.get() + first * r, window, windowBytes);
    headFilledRows_ = first + count;
    pinnedTier_->noteLoaded(windowBytes);
    // Only a complete copy becomes the resident head, so headWindow never slices a part-filled
    // one. The array takes the buffer over, and its presence stops further filling.
    if (headFilledRows_ == geometry_.vocabularySize) {
        residentHead_ = adoptedArray(headFillBuffer_.release(), arrayShape(table.shape), tensor::bfloat16);
    }
}

// Drops a finished or a part-filled copy alike. The row count returns to 0 and the tier stays
// attached, so the next window from row 0 can start a new copy.
void DeepSeekV4GlobalArtifact::releaseResidentHead() {
    std::shared_ptr<DeepSeekV4PinnedWeightCache> tier;
    bool existed = false;
    {
        const std::lock_guard lock(residentHeadLock_);
        existed = residentHead_.has_value() || headFillBuffer_ != nullptr;
        residentHead_.reset();
        headFillBuffer_.reset();
        headFilledRows_ = 0;
        tier = pinnedTier_;
    }
    // The tier is told after the lock is released, and only if something was held: a second call
    // in a row does not release its share twice.
    if (existed && tier) {
        tier->releaseOutputHead();
    }
}

// Attaching a tier permits a resident copy to be filled, and null stops filling. A head that is
// already resident is still served in both cases.
void DeepSeekV4GlobalArtifact::attachPinnedTier(std::shared_ptr<DeepSeekV4PinnedWeightCache> tier) {
    const std::lock_guard lock(residentHeadLock_);
    pinnedTier_ = std::move(tier);
}

std::shared_ptr<DeepSeekV4PinnedWeightCache> DeepSeekV4GlobalArtifact::pinnedTier() const {
    const std::lock_guard lock(residentHeadLock_);
    return pinnedTier_;
}

// A snapshot that may be out of date once the lock is released; headWindow looks again for itself.
bool DeepSeekV4GlobalArtifact::hasResidentHead() const {
    const std::lock_guard lock(residentHeadLock_);
    return residentHead_.has_value();
}

// Reads one whole tensor in a single request and keeps its stored type.
tensor::array DeepSeekV4GlobalArtifact::loadPlainTensor(const std::string& tensor,
                                                        const CheckCancellation& checkCancellation) const {
    const Record& stored = record(tensor);
    if (stored.bytes > static_cast<std::uint64_t>(int64Largest)) {
        refuseGlobalUnitReads(tensor + " byte length is not representable by this process");
    }
    checkRecordRange(stored, stored.offset, stored.bytes);
    const tensor::Dtype dtype = arrayDType(stored.dtype);
    checkCancellation();
    const std::shared_ptr<DeepSeekV4WeightReads> reads = this->reads();
    const ReadTicket read =
        reads->submit({stored.reference, stored.offset, stored.bytes, ReadKind::dense, reads->headPriority(), false});
    std::span<std::byte> bytes;
    {
        // The charge covers only the wait for the bytes; copying and evaluation fall outside it.
        const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::deterministicRead);
        bytes = read.wait();
    }
    checkCancellation();
    // The head parameters stay for the run: they are copied out of the read's room.
    const tensor::array array = copiedArray(bytes, arrayShape(stored.shape), dtype);
    deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::weightMaterialisation, {array});
    return array;
}

// Loads the head parameters once and then answers from the stored set. The lock is not held during
// the load, so callers arriving together may each load, and the last to finish stores its set.
DeepSeekV4GlobalArtifact::HeadParameters DeepSeekV4GlobalArtifact::headParameters(
    const CheckCancellation& checkCancellation) {
    {
        const std::lock_guard lock(headParameterLock_);
        if (admittedHeadParameters_) {
            return *admittedHeadParameters_;
        }
    }
    std::vector<tensor::array> loaded;
    for (const char* name : headParameterTensors) {
        loaded.push_back(loadPlainTensor(name, checkCancellation));
    }
    {
        // The float32 copies serve only the finiteness check; the parameters handed out keep their
        // stored types. A refusal here stores nothing, so the next call loads again.
        std::vector<tensor::array> converted;
        for (const tensor::array& a : loaded) {
            converted.push_back(tensor::astype(a, tensor::float32));
        }
        deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::finitenessSweep, converted);
        for (std::size_t i = 0; i < headParameterTensors.size(); ++i) {
            for (const float value : deepseekV4::hostFloats(converted[i])) {
                if (!std::isfinite(value)) {
                    refuseGlobalUnitReads(std::string(headParameterTensors[i]) + " contains a non-finite value");
                }
            }
        }
    }
    // The fields are filled by position, so headParameterTensors must list function, scale, base
    // and final norm in this order.
    HeadParameters parameters{.function = loaded[0], .scale = loaded[1], .base = loaded[2], .finalNorm = loaded[3]};
    const std::lock_guard lock(headParameterLock_);
    admittedHeadParameters_ = parameters;
    return parameters;
}

// Mixes the hyper-connection streams into one hidden state and normalises it; the float32 result
// is what logits takes, provided it is a single row.
tensor::array DeepSeekV4GlobalArtifact::finalHidden(const tensor::array& streams,
                                                    const HeadParameters& parameters) const {
    const tensor::array mixed = DeepSeekV4HyperConnections::headMix(
        streams, parameters.function, parameters.scale, parameters.base, geometry_.hyperConnectionMultiplicity,
        phaseAccounting_.get(), diagnostics_.validateFiniteness, geometry_.hyperConnectionEpsilon,
        geometry_.rmsNormEpsilon);
    const tensor::array hidden =
        tensor::astype(QwenNorm::rmsNorm(mixed, parameters.finalNorm, geometry_.rmsNormEpsilon), tensor::float32);
    deepseekV4::timedAsyncEval(phaseAccounting_.get(), DeepSeekV4EvalSite::passBoundary, {hidden});
    return hidden;
}

// Walks the head window by window and collects one logit per vocabulary row, in row order. A
// smaller window lowers the rows held at a time and leaves the number of logits unchanged.
std::vector<float> DeepSeekV4GlobalArtifact::logits(const tensor::array& finalHidden,
                                                    std::optional<std::int64_t> window,
                                                    const DeepSeekV4BoundaryReclaimPolicy& reclaimPolicy,
                                                    const CheckCancellation& checkCancellation) {
    const std::int64_t h = geometry_.hiddenSize;
    const std::int64_t v = geometry_.vocabularySize;
    if (finalHidden.ndim() != 2 || finalHidden.shape(0) != 1 || finalHidden.shape(1) != h) {
        refuseGlobalUnitReads("final hidden must be [1, " + std::to_string(h) + "], got " +
                              deepseekV4::shapeText(finalHidden.shape()));
    }
    const std::int64_t limit = geometry_.maximumHeadRowsPerRead;
    const std::int64_t w = window.value_or(limit);
    if (w < 1 || w > limit) {
        refuseGlobalUnitReads("logit row window must be inside 1..." + std::to_string(limit));
    }
    const tensor::array hidden = tensor::astype(finalHidden, tensor::float32);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(v));
    std::int64_t start = 0;
    while (true) {
        // Also runs after the last window, so a cancellation that arrives then still ends the call
        // instead of returning logits.
        checkCancellation();
        if (start >= v) {
            return out;
        }
        // The last window is cut to what is left: 10 rows in windows of 4 are computed as 4, 4 and
        // 2.
        const std::int64_t n = std::min(v - start, w);
        std::vector<float> values;
        {
            // Declared outside the read charge so that the rows outlive it, yet inside this block,
            // so that they are let go before the next window is fetched.
            std::optional<tensor::array> rows;
            {
                const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::outputHeadRead);
                rows.emplace(headWindow(start, n, checkCancellation));
            }
            const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::outputHeadCompute);
            // One row-wise dot product per head row (a product and a sum along the hidden axis), so that
            // a logit does not depend on how many rows share its window.
            const tensor::array product =
                tensor::astype(tensor::sum(tensor::multiply(tensor::astype(*rows, tensor::float32), hidden), -1, false),
                               tensor::float32);
            deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::outputHead, {product});
            values = deepseekV4::hostFloats(product);
        }
        if (static_cast<std::int64_t>(values.size()) != n) {
            refuseGlobalUnitReads("output head produced missing or non-finite logits");
        }
        // Checked before the append, so a non-finite value refuses the call and no partial result
        // is returned.
        for (const float value : values) {
            if (!std::isfinite(value)) {
                refuseGlobalUnitReads("output head produced missing or non-finite logits");
            }
        }
        out.insert(out.end(), values.begin(), values.end());
        // Asked once per window, when the values are already on the host and the window's arrays
        // have gone out of scope.
        if (reclaimPolicy.shouldReclaim()) {
            reclaimAtBoundary(phaseAccounting_.get());
        }
        start += n;
    }
}

}  // namespace corvane
