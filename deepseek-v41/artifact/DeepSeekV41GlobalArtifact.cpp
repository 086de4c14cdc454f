#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <set>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/UnitManifestDocument.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "model-weights/units/BlobTensors.hpp"
#include "model-weights/units/UnitPayloadFiles.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/paths/SafePathComponent.hpp"

namespace corvane {

using v41::artifactError;

namespace {

constexpr std::array<std::string_view, 6> globalRawValues{"embed.weight", "head.weight", "norm.weight",
                                                          "image_start",  "image_end",   "image_newline"};
constexpr std::string_view visionPrefix = "vision.blocks.";

bool isRowTable(DeepSeekV41GlobalTensor tensor) {
    return tensor == DeepSeekV41GlobalTensor::embed || tensor == DeepSeekV41GlobalTensor::head;
}

// The record of one tensor of a payload file, by the unit's naming and size rules.
DeepSeekV41GlobalArtifact::TensorRecord buildRecord(const BlobTensor& tensor, const std::string& reference,
                                                    std::uint64_t fileBytes) {
    if (tensor.tensor.empty() || tensor.tensor.find('\0') != std::string::npos) {
        throw artifactError("tensor '" + tensor.tensor + "' has an unusable name");
    }
    return v41::plainTensorRecord(tensor, reference, fileBytes);
}

}  // namespace

std::string_view rawValue(DeepSeekV41GlobalTensor tensor) {
    return globalRawValues.at(static_cast<std::size_t>(tensor));
}

std::optional<DeepSeekV41GlobalTensor> globalTensorFromRawValue(std::string_view raw) {
    for (DeepSeekV41GlobalTensor tensor : allDeepSeekV41GlobalTensors) {
        if (rawValue(tensor) == raw) return tensor;
    }
    return std::nullopt;
}

RowBytes::RowBytes(void* pointer, std::vector<std::int64_t> shape, DeepSeekV41PlainDType dtype, std::int64_t byteCount)
    : pointer_(pointer), shape_(std::move(shape)), dtype_(dtype), byteCount_(byteCount) {}

RowBytes::RowBytes(ReadTicket ticket, std::uint64_t offset, std::vector<std::int64_t> shape,
                   DeepSeekV41PlainDType dtype, std::int64_t byteCount)
    : ticket_(std::move(ticket)), offset_(offset), shape_(std::move(shape)), dtype_(dtype), byteCount_(byteCount) {}

RowBytes::~RowBytes() { release(); }

const void* RowBytes::pointer() const {
    if (ticket_.valid()) return ticket_.wait().data() + offset_;
    return pointer_;
}

void RowBytes::take() {
    if (!owned_) throw artifactError("a row window was made an array twice");
    owned_ = false;
}

tensor::array RowBytes::array() {
    const tensor::Shape shape = arrayShape(shape_);
    if (ticket_.valid()) {
        const std::span<std::byte> bytes =
            ticket_.wait().subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(byteCount_));
        take();
        tensor::array result = ticketArray(ticket_, bytes, shape, arrayDType(dtype_));
        ticket_.reset();
        result.eval();
        return result;
    }
    take();
    tensor::array result = adoptedArray(pointer_, shape, arrayDType(dtype_));
    result.eval();
    return result;
}

tensor::array RowBytes::copiedArray() {
    const tensor::Shape shape = arrayShape(shape_);
    const auto* base = static_cast<const std::byte*>(pointer());
    take();
    tensor::array result = corvane::copiedArray(std::span<const std::byte>(base, static_cast<std::size_t>(byteCount_)),
                                                shape, arrayDType(dtype_));
    ticket_.reset();
    if (pointer_ != nullptr) std::free(pointer_);
    pointer_ = nullptr;
    result.eval();
    return result;
}

void RowBytes::release() {
    if (!owned_) return;
    owned_ = false;
    ticket_.reset();
    std::free(pointer_);
    pointer_ = nullptr;
}

std::shared_ptr<DeepSeekV41GlobalArtifact> DeepSeekV41GlobalArtifact::open(
    std::string_view manifestBytes, const std::string& expectedUnit, const std::optional<std::string>& directory,
    ModelFileAccess fileAccess, const std::optional<std::string>& expectedRepository,
    const std::optional<std::string>& expectedRevision, std::int64_t maximumRowsPerRead) {
    const UnitManifest document = v41::decodeUnitManifest(manifestBytes);
    if (!isSafePathComponent(expectedUnit) || document.unit != expectedUnit || !expectedUnit.starts_with("global")) {
        throw artifactError("manifest unit '" + document.unit + "' does not name rooted global unit '" + expectedUnit +
                            "'");
    }
    if (document.expertOrder) {
        throw artifactError(expectedUnit + " declares an expert_order; the global unit has no routed experts");
    }
    v41::checkSourceIdentity(document, expectedRepository, expectedRevision);
    if (maximumRowsPerRead < 1) throw artifactError("the row read window must be positive");

    std::shared_ptr<DeepSeekV41GlobalArtifact> unit(new DeepSeekV41GlobalArtifact());
    unit->fileAccess_ = std::move(fileAccess);
    UnitPayloadFiles payload;
    const auto insert = [&](TensorRecord record) {
        const std::string name = record.tensor;
        if (!unit->records_.emplace(name, std::move(record)).second) {
            throw artifactError("tensor '" + name + "' appears more than once");
        }
    };
    for (const UnitManifestFile& file : document.files) {
        if (const auto refusal = payload.nameRefusal(file.name)) throw artifactError(*refusal);
        if (file.kind != "blob") {
            throw artifactError(file.name + " uses payload kind '" + file.kind +
                                "'; the global unit is plain blobs only");
        }
        if (const auto refusal = payload.bytesRefusal(file.name, file.bytes)) throw artifactError(*refusal);
        const std::string path = directory ? *directory + "/" + file.name : expectedUnit + "/" + file.name;
        const BlobTensorRules rules{.mixedMetadataRefused = false, .digest = BlobDigest::checkedWhenGiven};
        if (const auto refusal = admitBlobFile(unit->fileAccess_, path, file, rules, [&](const BlobTensor& tensor) {
                insert(buildRecord(tensor, path, file.bytes));
            })) {
            throw artifactError(*refusal);
        }
    }
    for (DeepSeekV41GlobalTensor tensor : allDeepSeekV41GlobalTensors) {
        if (!unit->records_.contains(std::string(rawValue(tensor)))) {
            throw artifactError(expectedUnit + " has no required global tensor '" + std::string(rawValue(tensor)) +
                                "'");
        }
    }
    unit->admitManifest(document, payload.totalBytes());
    unit->maximumRowsPerRead_ = maximumRowsPerRead;
    return unit;
}

std::shared_ptr<DeepSeekV41GlobalArtifact> DeepSeekV41GlobalArtifact::openRooted(
    std::string_view manifestBytes, const std::string& unit, ModelFileAccess fileAccess,
    const std::optional<std::string>& expectedRepository, const std::optional<std::string>& expectedRevision,
    std::int64_t maximumRowsPerRead) {
    return open(manifestBytes, unit, std::nullopt, std::move(fileAccess), expectedRepository, expectedRevision,
                maximumRowsPerRead);
}

void DeepSeekV41GlobalArtifact::validateAgainstConfiguration(const DeepSeekV41Config& config) const {
    for (DeepSeekV41GlobalTensor tensor : allDeepSeekV41GlobalTensors) {
        const std::string name(rawValue(tensor));
        const std::vector<std::int64_t> expected =
            isRowTable(tensor) ? std::vector<std::int64_t>{config.vocabularySize, config.hiddenSize}
                               : std::vector<std::int64_t>{config.hiddenSize};
        if (const auto mismatch = plainTensorMismatch(name, record(name), PlainDType::bfloat16, expected)) {
            throw artifactError(*mismatch);
        }
    }
    std::set<std::int64_t> blocks;
    for (const auto& entry : records_) {
        if (!entry.first.starts_with(visionPrefix)) continue;
        const std::string_view rest = std::string_view(entry.first).substr(visionPrefix.size());
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        std::int64_t block = 0;
        const auto parsed = std::from_chars(rest.data(), rest.data() + digits, block);
        if (digits == 0 || parsed.ec != std::errc()) continue;
        blocks.insert(block);
    }
    bool matches = static_cast<std::int64_t>(blocks.size()) == std::max<std::int64_t>(config.visionLayerCount, 0);
    std::int64_t expected = 0;
    for (const std::int64_t block : blocks) matches = matches && block == expected++;
    if (!matches) {
        throw artifactError(unitID_ + " publishes " + std::to_string(blocks.size()) + " vision blocks; the " +
                            "configuration says " + std::to_string(config.visionLayerCount));
    }
}

const DeepSeekV41GlobalArtifact::TensorRecord& DeepSeekV41GlobalArtifact::record(const std::string& name) const {
    const TensorRecord* found = recordIfPresent(name);
    if (found == nullptr) throw artifactError(unitID_ + " has no tensor '" + name + "'");
    return *found;
}

const DeepSeekV41GlobalArtifact::TensorRecord* DeepSeekV41GlobalArtifact::recordIfPresent(
    const std::string& name) const {
    const auto found = records_.find(name);
    return found == records_.end() ? nullptr : &found->second;
}

std::pair<DeepSeekV41PlainDType, std::vector<std::int64_t>> DeepSeekV41GlobalArtifact::tensorLayout(
    DeepSeekV41GlobalTensor tensor) const {
    const TensorRecord& found = record(std::string(rawValue(tensor)));
    return {found.dtype, found.shape};
}

std::vector<std::string> DeepSeekV41GlobalArtifact::tensorNames() const {
    std::vector<std::string> names;
    for (const auto& entry : records_) names.push_back(entry.first);
    return names;
}

std::vector<std::string> DeepSeekV41GlobalArtifact::additionalTensorNames() const {
    std::vector<std::string> names;
    for (const auto& entry : records_) {
        if (!globalTensorFromRawValue(entry.first)) names.push_back(entry.first);
    }
    return names;
}

void DeepSeekV41GlobalArtifact::setReads(std::shared_ptr<DeepSeekV41UnitReads> reads) {
    const std::lock_guard guard(readsLock_);
    reads_ = std::move(reads);
}

std::shared_ptr<DeepSeekV41UnitReads> DeepSeekV41GlobalArtifact::reads() const {
    const std::lock_guard guard(readsLock_);
    if (!reads_) {
        constexpr std::int64_t granule = ReadPipelineConfiguration{}.granuleBytes;
        std::uint64_t largest = 2 * (rowBytes(DeepSeekV41GlobalTensor::head, maximumRowsPerRead_) + 2 * granule);
        for (const auto& entry : records_) {
            if (entry.first != rawValue(DeepSeekV41GlobalTensor::embed) &&
                entry.first != rawValue(DeepSeekV41GlobalTensor::head)) {
                largest = std::max(largest, entry.second.bytes + 2 * granule);
            }
        }
        const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        reads_ = DeepSeekV41UnitReads::ownPipeline(fileAccess_, static_cast<std::int64_t>(std::min(largest, limit)));
    }
    return reads_;
}

std::uint64_t DeepSeekV41GlobalArtifact::rowBytes(DeepSeekV41GlobalTensor tensor, std::int64_t count) const {
    const TensorRecord* table = recordIfPresent(std::string(rawValue(tensor)));
    if (table == nullptr || table->shape.size() != 2 || table->shape[1] < 0 || count < 0) return 0;
    return checkedMultiply(static_cast<std::uint64_t>(count),
                           static_cast<std::uint64_t>(table->shape[1]) * elementBytes(table->dtype))
        .value_or(UINT64_MAX);
}

std::unique_ptr<RowBytes> DeepSeekV41GlobalArtifact::readRecord(const TensorRecord& found,
                                                                std::vector<std::int64_t> shape,
                                                                const CancellationCheck* check, std::int64_t priority,
                                                                bool ahead) const {
    if (found.bytes < 1 || found.bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        throw artifactError(found.tensor + " byte length is not representable by this process");
    }
    const auto length = static_cast<std::int64_t>(found.bytes);
    if (found.offset > static_cast<std::uint64_t>(INT64_MAX) ||
        !checkedAdd(static_cast<std::int64_t>(found.offset), length)) {
        throw artifactError(found.reference + " has an unrepresentable read range");
    }
    if (check != nullptr && *check) (*check)();
    ReadTicket ticket = reads()->submit({found.reference, found.fileBytes, found.offset, found.bytes}, ReadKind::dense,
                                        priority, ahead);
    return std::make_unique<RowBytes>(std::move(ticket), 0, std::move(shape), found.dtype, length);
}

std::unique_ptr<RowBytes> DeepSeekV41GlobalArtifact::loadRows(DeepSeekV41GlobalTensor tensor, std::int64_t first,
                                                              std::int64_t count, const CancellationCheck* check,
                                                              std::int64_t priority, bool ahead) const {
    if (!isRowTable(tensor)) {
        throw artifactError(std::string(rawValue(tensor)) + " is not a row table; read it with loadVector(_:)");
    }
    const TensorRecord& table = record(std::string(rawValue(tensor)));
    if (table.shape.size() != 2) {
        throw artifactError(table.tensor + " is " + shapeText(table.shape) + "; a row table is two-dimensional");
    }
    const std::int64_t rows = table.shape[0];
    const std::int64_t columns = table.shape[1];
    // first <= rows - count once count >= 1 and first >= 0: no sum that can overflow.
    if (count < 1 || count > maximumRowsPerRead_ || first < 0 || first > rows - count) {
        const auto end = checkedAdd(first, count);
        const std::int64_t shownEnd = end ? *end : (count > 0 ? INT64_MAX : INT64_MIN);
        throw artifactError("rows " + std::to_string(first) + "..<" + std::to_string(shownEnd) + " are outside " +
                            table.tensor + "'s " + std::to_string(rows) + " rows, or exceed the " +
                            std::to_string(maximumRowsPerRead_) + "-row read window");
    }
    const std::uint64_t rowBytes =
        static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(elementBytes(table.dtype));
    TensorRecord window = table;
    window.shape = {count, columns};
    window.bytes = static_cast<std::uint64_t>(count) * rowBytes;
    window.offset = table.offset + static_cast<std::uint64_t>(first) * rowBytes;
    return readRecord(window, window.shape, check, priority, ahead);
}

tensor::array DeepSeekV41GlobalArtifact::loadVector(DeepSeekV41GlobalTensor tensor,
                                                    const CancellationCheck* check) const {
    if (isRowTable(tensor)) {
        throw artifactError(std::string(rawValue(tensor)) + " is a row table; read it with loadRows(_:first:count:)");
    }
    const TensorRecord& found = record(std::string(rawValue(tensor)));
    return readRecord(found, found.shape, check, 0, false)->copiedArray();
}

}  // namespace corvane
