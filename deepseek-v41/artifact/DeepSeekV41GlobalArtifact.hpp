// The V4.1 global unit ("global00"): the token embedding, the output head, the final norm, the
// image markers and any further plain tensors (the vision tower's), checked against the unit's
// manifest and files when opened, then read as whole vectors or as windows of consecutive rows
// of the two row tables. Every read opens, checks and closes its file; an opened unit may be read
// from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "deepseek-v41/artifact/DeepSeekV41ConcurrentRead.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

enum class DeepSeekV41GlobalTensor { embed, head, finalNorm, imageStart, imageEnd, imageNewline };
inline constexpr std::array<DeepSeekV41GlobalTensor, 6> allDeepSeekV41GlobalTensors{
    DeepSeekV41GlobalTensor::embed,      DeepSeekV41GlobalTensor::head,     DeepSeekV41GlobalTensor::finalNorm,
    DeepSeekV41GlobalTensor::imageStart, DeepSeekV41GlobalTensor::imageEnd, DeepSeekV41GlobalTensor::imageNewline};
// "embed.weight", "head.weight", "norm.weight", "image_start", "image_end", "image_newline".
std::string_view rawValue(DeepSeekV41GlobalTensor tensor);
std::optional<DeepSeekV41GlobalTensor> globalTensorFromRawValue(std::string_view raw);

// One host buffer a read filled. Owned until it becomes an array, is released or the object goes.
class RowBytes {
public:
    RowBytes(void* pointer, std::vector<std::int64_t> shape, DeepSeekV41PlainDType dtype, std::int64_t byteCount);
    ~RowBytes();
    RowBytes(const RowBytes&) = delete;
    RowBytes& operator=(const RowBytes&) = delete;

    const void* pointer() const noexcept { return pointer_; }
    const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
    DeepSeekV41PlainDType dtype() const noexcept { return dtype_; }
    std::int64_t byteCount() const noexcept { return byteCount_; }
    bool owned() const noexcept { return owned_; }

    // The buffer as an array without a copy, evaluated once; the array frees it. A second call
    // throws the artifact case "a row window was made an array twice".
    tensor::array array();
    // Frees the buffer while still owned.
    void release();
    // For callers that build the array themselves: the buffer, now theirs to free with std::free;
    // the same refusal as array() once it was taken.
    void* adopt();

private:
    void* pointer_;
    std::vector<std::int64_t> shape_;
    DeepSeekV41PlainDType dtype_;
    std::int64_t byteCount_;
    bool owned_ = true;
};

class DeepSeekV41GlobalArtifact {
public:
    using CancellationCheck = DeepSeekV41ConcurrentRead::CancellationCheck;

    struct TensorRecord {
        std::string tensor;
        DeepSeekV41PlainDType dtype = DeepSeekV41PlainDType::bfloat16;
        std::vector<std::int64_t> shape;
        std::uint64_t bytes = 0;
        std::string reference;
        std::uint64_t fileBytes = 0;
        std::uint64_t offset = 0;
        friend bool operator==(const TensorRecord&, const TensorRecord&) = default;
    };

    // Opens the unit from its manifest bytes. `directory` set: payload paths are "<directory>/<name>";
    // otherwise "<unit>/<name>" relative to the artifact root.
    static std::shared_ptr<DeepSeekV41GlobalArtifact> open(
        std::string_view manifestBytes, const std::string& expectedUnit, const std::optional<std::string>& directory,
        ModelFileAccess fileAccess, const std::optional<std::string>& expectedRepository,
        const std::optional<std::string>& expectedRevision, std::int64_t maximumRowsPerRead);
    // Reads the manifest file (capped, no FIFO stall) and opens its folder's unit.
    static std::shared_ptr<DeepSeekV41GlobalArtifact> openDirectory(
        const std::string& manifestPath, const std::optional<std::string>& expectedRepository,
        const std::optional<std::string>& expectedRevision, std::int64_t maximumRowsPerRead);
    static std::shared_ptr<DeepSeekV41GlobalArtifact> openRooted(std::string_view manifestBytes,
                                                                 const std::string& unit, ModelFileAccess fileAccess,
                                                                 const std::optional<std::string>& expectedRepository,
                                                                 const std::optional<std::string>& expectedRevision,
                                                                 std::int64_t maximumRowsPerRead);

    void validateAgainstConfiguration(const DeepSeekV41Config& config) const;

    tensor::array loadVector(DeepSeekV41GlobalTensor tensor, const CancellationCheck* check = nullptr) const;
    std::unique_ptr<RowBytes> loadRows(DeepSeekV41GlobalTensor tensor, std::int64_t first, std::int64_t count,
                                       const CancellationCheck* check = nullptr) const;
    tensor::array loadRowArray(DeepSeekV41GlobalTensor tensor, std::int64_t first, std::int64_t count,
                               const CancellationCheck* check = nullptr) const;
    tensor::array loadEmbeddingRow(std::int64_t row, const CancellationCheck* check = nullptr) const;

    const TensorRecord& record(const std::string& name) const;
    const TensorRecord* recordIfPresent(const std::string& name) const;
    std::pair<DeepSeekV41PlainDType, std::vector<std::int64_t>> tensorLayout(DeepSeekV41GlobalTensor tensor) const;
    std::vector<std::string> tensorNames() const;
    std::vector<std::string> additionalTensorNames() const;

    const std::string& unitID() const { return unitID_; }
    const std::string& sourceRepository() const { return sourceRepository_; }
    const std::string& sourceRevision() const { return sourceRevision_; }
    std::int64_t manifestFileCount() const { return manifestFileCount_; }
    std::uint64_t manifestBytes() const { return manifestBytes_; }
    const ModelFileAccess& fileAccess() const { return fileAccess_; }
    std::int64_t maximumRowsPerRead() const { return maximumRowsPerRead_; }
    std::int64_t readDepth() const { return readDepth_; }
    void setReadDepth(std::int64_t depth) { readDepth_ = depth < 1 ? 1 : depth; }
    void setReadEnvironment(DeepSeekV41ConcurrentRead::Environment environment) {
        readEnvironment_ = std::move(environment);
    }

private:
    DeepSeekV41GlobalArtifact() = default;
    std::unique_ptr<RowBytes> readRecord(const TensorRecord& record, std::vector<std::int64_t> shape,
                                         const CancellationCheck* check) const;

    std::string unitID_;
    std::string sourceRepository_;
    std::string sourceRevision_;
    std::int64_t manifestFileCount_ = 0;
    std::uint64_t manifestBytes_ = 0;
    ModelFileAccess fileAccess_;
    std::int64_t readDepth_ = 1;
    std::map<std::string, TensorRecord> records_;
    std::int64_t maximumRowsPerRead_ = 1;
    DeepSeekV41ConcurrentRead::Environment readEnvironment_;
};

}  // namespace corvane
