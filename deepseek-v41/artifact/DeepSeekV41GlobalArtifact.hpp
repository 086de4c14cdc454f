// The V4.1 global unit ("global00"): the token embedding, the output head, the final norm, the
// image markers and any further plain tensors (the vision tower's), checked against the unit's
// manifest and files when opened, then read as whole vectors or as windows of consecutive rows
// of the two row tables. Every read goes through the unit's reads (the run's read pipeline); an
// opened unit may be read from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "deepseek-v41/artifact/DeepSeekV41UnitReads.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/units/OpenedUnit.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

enum class DeepSeekV41GlobalTensor { embed, head, finalNorm, imageStart, imageEnd, imageNewline };
inline constexpr std::array<DeepSeekV41GlobalTensor, 6> allDeepSeekV41GlobalTensors{
    DeepSeekV41GlobalTensor::embed,      DeepSeekV41GlobalTensor::head,     DeepSeekV41GlobalTensor::finalNorm,
    DeepSeekV41GlobalTensor::imageStart, DeepSeekV41GlobalTensor::imageEnd, DeepSeekV41GlobalTensor::imageNewline};
// "embed.weight", "head.weight", "norm.weight", "image_start", "image_end", "image_newline".
std::string_view rawValue(DeepSeekV41GlobalTensor tensor);
std::optional<DeepSeekV41GlobalTensor> globalTensorFromRawValue(std::string_view raw);

// The bytes of one read: a host buffer of its own (freed with std::free), or a read of the unit's
// pipeline, there once it landed (the first use waits for it). Owned until it becomes an array, is
// released or the object goes.
class RowBytes {
public:
    RowBytes(void* pointer, std::vector<std::int64_t> shape, DeepSeekV41PlainDType dtype, std::int64_t byteCount);
    // The read's bytes from `offset` on.
    RowBytes(ReadTicket ticket, std::uint64_t offset, std::vector<std::int64_t> shape, DeepSeekV41PlainDType dtype,
             std::int64_t byteCount);
    ~RowBytes();
    RowBytes(const RowBytes&) = delete;
    RowBytes& operator=(const RowBytes&) = delete;

    // Waits for a read; its failure passes through.
    const void* pointer() const;
    const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
    DeepSeekV41PlainDType dtype() const noexcept { return dtype_; }
    std::int64_t byteCount() const noexcept { return byteCount_; }
    bool owned() const noexcept { return owned_; }

    // The bytes as an array without a copy, evaluated once; the array frees them (a read: holds it
    // until the array goes). A second call throws the artifact case "a row window was made an array
    // twice".
    tensor::array array();
    // The bytes copied into an array of their own; the buffer or the read goes at once. The same
    // refusal once taken.
    tensor::array copiedArray();
    // Frees the buffer (or lets the read go) while still owned.
    void release();

private:
    void take();

    void* pointer_ = nullptr;
    ReadTicket ticket_;
    std::uint64_t offset_ = 0;
    std::vector<std::int64_t> shape_;
    DeepSeekV41PlainDType dtype_;
    std::int64_t byteCount_;
    bool owned_ = true;
};

class DeepSeekV41GlobalArtifact : public OpenedUnit {
public:
    // Runs before reads are submitted; whatever it throws ends the read.
    using CancellationCheck = std::function<void()>;

    using TensorRecord = PlainTensorRecord;

    // Opens the unit from its manifest bytes. `directory` set: payload paths are "<directory>/<name>";
    // otherwise "<unit>/<name>" relative to the artifact root.
    static std::shared_ptr<DeepSeekV41GlobalArtifact> open(
        std::string_view manifestBytes, const std::string& expectedUnit, const std::optional<std::string>& directory,
        ModelFileAccess fileAccess, const std::optional<std::string>& expectedRepository,
        const std::optional<std::string>& expectedRevision, std::int64_t maximumRowsPerRead);
    static std::shared_ptr<DeepSeekV41GlobalArtifact> openRooted(std::string_view manifestBytes,
                                                                 const std::string& unit, ModelFileAccess fileAccess,
                                                                 const std::optional<std::string>& expectedRepository,
                                                                 const std::optional<std::string>& expectedRevision,
                                                                 std::int64_t maximumRowsPerRead);

    void validateAgainstConfiguration(const DeepSeekV41Config& config) const;

    // A whole vector, copied out of its read.
    tensor::array loadVector(DeepSeekV41GlobalTensor tensor, const CancellationCheck* check = nullptr) const;
    // Submits the read of rows [first, first + count) at `priority` (ahead of use when `ahead`) and
    // returns their bytes, there once the read landed.
    std::unique_ptr<RowBytes> loadRows(DeepSeekV41GlobalTensor tensor, std::int64_t first, std::int64_t count,
                                       const CancellationCheck* check = nullptr, std::int64_t priority = 0,
                                       bool ahead = false) const;
    // The bytes of one window of rows, for the arena (0 for a table the unit lacks).
    std::uint64_t rowBytes(DeepSeekV41GlobalTensor tensor, std::int64_t count) const;

    const TensorRecord& record(const std::string& name) const;
    const TensorRecord* recordIfPresent(const std::string& name) const;
    std::pair<DeepSeekV41PlainDType, std::vector<std::int64_t>> tensorLayout(DeepSeekV41GlobalTensor tensor) const;
    std::vector<std::string> tensorNames() const;
    std::vector<std::string> additionalTensorNames() const;

    std::int64_t maximumRowsPerRead() const { return maximumRowsPerRead_; }
    void setReads(std::shared_ptr<DeepSeekV41UnitReads> reads);
    // The reads set, else a pipeline of the unit's own, made on the first call (an arena for two
    // windows of head rows and the largest vector).
    std::shared_ptr<DeepSeekV41UnitReads> reads() const;

private:
    DeepSeekV41GlobalArtifact() = default;
    std::unique_ptr<RowBytes> readRecord(const TensorRecord& record, std::vector<std::int64_t> shape,
                                         const CancellationCheck* check, std::int64_t priority, bool ahead) const;

    std::map<std::string, TensorRecord> records_;
    std::int64_t maximumRowsPerRead_ = 1;
    mutable std::mutex readsLock_;
    mutable std::shared_ptr<DeepSeekV41UnitReads> reads_;
};

}  // namespace corvane
