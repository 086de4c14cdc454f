// What a generation step reads of the global unit: embedding rows, the head parameters, the output
// head in row windows (and its resident copy), the final hidden and the logits.
#include <cmath>
#include <cstring>
#include <limits>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "deepseek-v4/artifacts/UnitValues.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

namespace {

using deepseek_v4::arrayShape;
using deepseek_v4::isCanonicalSHA256;
using deepseek_v4::printedShape;

using Phase = DeepSeekV4PhaseAccounting::Phase;
constexpr std::int64_t int64Largest = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void refuseGlobalUnitReads(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)});
}

// An array over a host buffer without a copy; the array frees the buffer.
tensor::array adoptBuffer(deepseek_v4::HostBuffer buffer, tensor::Shape shape, tensor::Dtype dtype) {
    std::uint8_t* base = buffer.release();
    return tensor::array(base, std::move(shape), dtype, [](void* p) { std::free(p); });
}

}  // namespace

struct DeepSeekV4GlobalArtifact::HeadPass {
    sequence_file_io::FileDescriptor descriptor;
    std::optional<UncachedFile> view;
};

deepseek_v4::RangeReadContext DeepSeekV4GlobalArtifact::readContext() const {
    return deepseek_v4::RangeReadContext{
        .readAccounting = readAccounting_.get(), .phaseAccounting = phaseAccounting_.get(), .uncached = uncachedReads_};
}

const DeepSeekV4GlobalArtifact::Record& DeepSeekV4GlobalArtifact::record(const std::string& tensor) const {
    return records_.at(tensor);
}

std::int64_t DeepSeekV4GlobalArtifact::rowBytes(const Record& record) const {
    if (record.dtype != TensorDType::bfloat16 || record.shape.size() != 2) {
        refuseGlobalUnitReads(record.tensor + " is not a row-addressable BF16 table");
    }
    if (record.shape[1] > int64Largest / 2) {
        refuseGlobalUnitReads(record.tensor + " row size overflows Int");
    }
    return record.shape[1] * 2;
}

std::uint64_t DeepSeekV4GlobalArtifact::rowOffset(const Record& record, std::int64_t row) const {
    if (row < 0 || row >= record.shape[0]) {
        refuseGlobalUnitReads("row " + std::to_string(row) + " is outside " + record.tensor + "'s " +
                              std::to_string(record.shape[0]) + " rows");
    }
    const auto bytes = static_cast<std::uint64_t>(rowBytes(record));
    const auto r = static_cast<std::uint64_t>(row);
    if (r != 0 && bytes > (std::numeric_limits<std::uint64_t>::max() - record.offset) / r) {
        refuseGlobalUnitReads(record.tensor + " row offset overflows UInt64");
    }
    return record.offset + r * bytes;
}

void DeepSeekV4GlobalArtifact::readRecordRange(const Record& record, std::uint64_t offset, std::uint64_t length,
                                               std::uint8_t* destination, const CheckCancellation& checkCancellation,
                                               deepseek_v4::DestinationSlack slack) const {
    const sequence_file_io::FileDescriptor descriptor(fileAccess_.open(record.reference));
    if (deepseek_v4::descriptorLength(descriptor.get(), record.reference) != record.fileBytes) {
        refuseGlobalUnitReads(record.reference + " changed length after manifest reconciliation");
    }
    if (offset > static_cast<std::uint64_t>(int64Largest) || length > static_cast<std::uint64_t>(int64Largest)) {
        refuseGlobalUnitReads(record.reference + " has an unrepresentable read range");
    }
    deepseek_v4::readRange(descriptor.get(), record.reference, static_cast<std::int64_t>(offset),
                           static_cast<std::int64_t>(length), destination, checkCancellation, readContext(), slack);
}

tensor::array DeepSeekV4GlobalArtifact::embeddingRows(const std::vector<std::int64_t>& tokenIDs,
                                                      const CheckCancellation& checkCancellation) const {
    const std::int64_t v = geometry_.vocabularySize;
    if (tokenIDs.empty()) {
        refuseGlobalUnitReads("embedding request contains no token ids");
    }
    for (const std::int64_t id : tokenIDs) {
        if (id < 0 || id >= v) {
            refuseGlobalUnitReads("token id " + std::to_string(id) + " is outside 0..<" + std::to_string(v));
        }
    }
    const Record& table = record("embed.weight");
    const std::int64_t r = rowBytes(table);
    const auto count = static_cast<std::int64_t>(tokenIDs.size());
    if (r > int64Largest / count || count > std::numeric_limits<std::int32_t>::max()) {
        refuseGlobalUnitReads("embedding row buffer overflows Int");
    }
    deepseek_v4::HostBuffer buffer = deepseek_v4::pageAlignedReadBuffer(static_cast<std::uint64_t>(r * count));
    {
        const sequence_file_io::FileDescriptor descriptor(fileAccess_.open(table.reference));
        if (deepseek_v4::descriptorLength(descriptor.get(), table.reference) != table.fileBytes) {
            refuseGlobalUnitReads(table.reference + " changed length after manifest reconciliation");
        }
        for (std::int64_t i = 0; i < count; ++i) {
            const std::uint64_t offset = rowOffset(table, tokenIDs[static_cast<std::size_t>(i)]);
            if (offset > static_cast<std::uint64_t>(int64Largest)) {
                refuseGlobalUnitReads(table.reference + " has an unrepresentable read range");
            }
            deepseek_v4::readRange(descriptor.get(), table.reference, static_cast<std::int64_t>(offset), r,
                                   buffer.get() + i * r, checkCancellation, readContext());
        }
    }
    const tensor::array rows = tensor::astype(
        adoptBuffer(std::move(buffer), {static_cast<std::int32_t>(count), static_cast<std::int32_t>(table.shape[1])},
                    tensor::bfloat16),
        tensor::float32);
    deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::embedding, {rows});
    return rows;
}

tensor::array DeepSeekV4GlobalArtifact::headRows(std::int64_t first, std::int64_t count,
                                                 const CheckCancellation& checkCancellation) {
    const tensor::array rows = tensor::astype(headWindow(first, count, checkCancellation, nullptr), tensor::float32);
    deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::weightMaterialisation, {rows});
    return rows;
}

tensor::array DeepSeekV4GlobalArtifact::headWindow(std::int64_t first, std::int64_t count,
                                                   const CheckCancellation& checkCancellation,
                                                   std::unique_ptr<HeadPass>* pass) {
    const std::int64_t limit = geometry_.maximumHeadRowsPerRead;
    if (first < 0 || count < 1 || count > limit) {
        refuseGlobalUnitReads("head row request must be positive and no larger than " + std::to_string(limit));
    }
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
            if (readAccounting_) {
                readAccounting_->recordPinnedServed(bytes);
            }
            if (phaseAccounting_) {
                phaseAccounting_->recordPinnedServed();
            }
        }
        return tensor::slice(*resident, {static_cast<std::int32_t>(first), 0},
                             {static_cast<std::int32_t>(end), static_cast<std::int32_t>(table.shape[1])});
    }
    if (r > int64Largest / count) {
        refuseGlobalUnitReads("head row buffer overflows Int");
    }
    const auto length = static_cast<std::uint64_t>(r * count);
    deepseek_v4::ReadBuffer buffer(readBuffers_, length);
    const std::uint64_t offset = rowOffset(table, first);
    if (pass == nullptr) {
        readRecordRange(table, offset, length, buffer.get(), checkCancellation);
    } else {
        if (!*pass) {
            auto opened = std::make_unique<HeadPass>(
                HeadPass{sequence_file_io::FileDescriptor(fileAccess_.open(table.reference)), std::nullopt});
            if (uncachedReads_) {
                opened->view.emplace(UncachedFile::overDescriptor(opened->descriptor.get(), table.reference));
            }
            *pass = std::move(opened);
        }
        const int descriptor = (*pass)->descriptor.get();
        // The length is checked before every window: a file that changed during the pass is refused.
        if (deepseek_v4::descriptorLength(descriptor, table.reference) != table.fileBytes) {
            refuseGlobalUnitReads(table.reference + " changed length after manifest reconciliation");
        }
        if (offset > static_cast<std::uint64_t>(int64Largest) || length > static_cast<std::uint64_t>(int64Largest)) {
            refuseGlobalUnitReads(table.reference + " has an unrepresentable read range");
        }
        deepseek_v4::RangeReadContext context = readContext();
        context.view = (*pass)->view ? &*(*pass)->view : nullptr;
        deepseek_v4::readRange(descriptor, table.reference, static_cast<std::int64_t>(offset),
                               static_cast<std::int64_t>(length), buffer.get(), checkCancellation, context);
    }
    fillResidentHead(first, count, buffer.get());
    std::uint8_t* data = buffer.get();
    return tensor::array(data, shape, tensor::bfloat16, [giveBack = buffer.release()](void*) { giveBack(); });
}

void DeepSeekV4GlobalArtifact::fillResidentHead(std::int64_t first, std::int64_t count, const std::uint8_t* window) {
    const Record& table = record("head.weight");
    const std::int64_t r = rowBytes(table);
    const std::lock_guard lock(residentHeadLock_);
    if (!pinnedTier_ || residentHead_ || first != headFilledRows_) {
        return;
    }
    if (!headFillBuffer_) {
        if (!pinnedTier_->admitOutputHead(table.bytes)) {
            pinnedTier_.reset();
            return;
        }
        headFillBuffer_ = deepseek_v4::pageAlignedBuffer(table.bytes);
    }
    const auto windowBytes = static_cast<std::size_t>(r * count);
    std::memcpy(headFillBuffer_.get() + first * r, window, windowBytes);
    headFilledRows_ = first + count;
    pinnedTier_->noteLoaded(windowBytes);
    if (headFilledRows_ == geometry_.vocabularySize) {
        residentHead_ = adoptBuffer(std::move(headFillBuffer_), arrayShape(table.shape), tensor::bfloat16);
    }
}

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
    if (existed && tier) {
        tier->releaseOutputHead();
    }
}

void DeepSeekV4GlobalArtifact::attachPinnedTier(std::shared_ptr<DeepSeekV4PinnedWeightCache> tier) {
    const std::lock_guard lock(residentHeadLock_);
    pinnedTier_ = std::move(tier);
}

std::shared_ptr<DeepSeekV4PinnedWeightCache> DeepSeekV4GlobalArtifact::pinnedTier() const {
    const std::lock_guard lock(residentHeadLock_);
    return pinnedTier_;
}

bool DeepSeekV4GlobalArtifact::hasResidentHead() const {
    const std::lock_guard lock(residentHeadLock_);
    return residentHead_.has_value();
}

tensor::array DeepSeekV4GlobalArtifact::loadPlainTensor(const std::string& tensor,
                                                        const CheckCancellation& checkCancellation) const {
    const Record& stored = record(tensor);
    if (stored.bytes > static_cast<std::uint64_t>(int64Largest)) {
        refuseGlobalUnitReads(tensor + " byte length is not representable by this process");
    }
    const tensor::Dtype dtype = stored.dtype == TensorDType::bfloat16 ? tensor::bfloat16 : tensor::float32;
    // The data keeps the tensor's offset phase within a page, so whole direct-I/O blocks land in
    // place, unless that would misalign its elements.
    deepseek_v4::SlackedBuffer buffer;
    if (stored.offset % (stored.dtype == TensorDType::bfloat16 ? 2 : 4) == 0) {
        buffer = deepseek_v4::slackedBuffer(readBuffers_, stored.offset, stored.bytes);
    } else {
        buffer.base = deepseek_v4::ReadBuffer(readBuffers_, stored.bytes);
        buffer.data = buffer.base.get();
    }
    readRecordRange(stored, stored.offset, stored.bytes, buffer.data, checkCancellation, buffer.slack);
    const tensor::array array(buffer.data, arrayShape(stored.shape), dtype,
                              [giveBack = buffer.base.release()](void*) { giveBack(); });
    deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::weightMaterialisation, {array});
    return array;
}

DeepSeekV4GlobalArtifact::HeadParameters DeepSeekV4GlobalArtifact::headParameters(
    const CheckCancellation& checkCancellation) {
    {
        const std::lock_guard lock(headParameterLock_);
        if (admittedHeadParameters_) {
            return *admittedHeadParameters_;
        }
    }
    const std::vector<std::string> names{"hc_head_fn", "hc_head_scale", "hc_head_base", "norm.weight"};
    std::vector<tensor::array> loaded;
    for (const std::string& name : names) {
        loaded.push_back(loadPlainTensor(name, checkCancellation));
    }
    {
        std::vector<tensor::array> converted;
        for (const tensor::array& a : loaded) {
            converted.push_back(tensor::astype(a, tensor::float32));
        }
        deepseekV4::timedEval(phaseAccounting_.get(), DeepSeekV4EvalSite::finitenessSweep, converted);
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (const float value : deepseekV4::hostFloats(converted[i])) {
                if (!std::isfinite(value)) {
                    refuseGlobalUnitReads(names[i] + " contains a non-finite value");
                }
            }
        }
    }
    HeadParameters parameters{.function = loaded[0], .scale = loaded[1], .base = loaded[2], .finalNorm = loaded[3]};
    const std::lock_guard lock(headParameterLock_);
    admittedHeadParameters_ = parameters;
    return parameters;
}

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
    std::unique_ptr<HeadPass> pass;
    std::int64_t start = 0;
    while (true) {
        checkCancellation();
        if (start >= v) {
            return out;
        }
        const std::int64_t n = std::min(v - start, w);
        std::vector<float> values;
        {
            std::optional<tensor::array> rows;
            {
                const deepseekV4::ExclusiveCharge charge(phaseAccounting_.get(), Phase::outputHeadRead);
                rows.emplace(headWindow(start, n, checkCancellation, &pass));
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
        for (const float value : values) {
            if (!std::isfinite(value)) {
                refuseGlobalUnitReads("output head produced missing or non-finite logits");
            }
        }
        out.insert(out.end(), values.begin(), values.end());
        if (reclaimPolicy.shouldReclaim()) {
            reclaimAtBoundary(phaseAccounting_.get());
        }
        start += n;
    }
}

}  // namespace corvane
