// The global unit "global00" of a published V4 artifact: its manifest checked against its blobs'
// lengths (no tensor is read at opening), the table of its tensors, the censuses the memory plan
// prices, and what a generation step reads of it through the model's read pipeline: embedding
// rows, the head parameters, the final hidden and the logits over the output head in row windows
// (one read each, submitted ahead while the last layer runs when the session knows the pass's end
// comes; optionally kept resident in the pinned tier after the first complete pass).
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

#include "deepseek-v4/artifacts/DeepSeekV4WeightReads.hpp"
#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/units/OpenedUnit.hpp"
#include "model-weights/units/PlainTensors.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;
class DeepSeekV4PinnedWeightCache;
class DeepSeekV4BoundaryReclaimPolicy;

class DeepSeekV4GlobalArtifact : public OpenedUnit {
public:
    struct Geometry {
        std::int64_t hiddenSize = 0;
        std::int64_t vocabularySize = 0;
        std::int64_t hyperConnectionMultiplicity = 0;
        float rmsNormEpsilon = 0;
        float hyperConnectionEpsilon = 0;
        std::int64_t maximumHeadRowsPerRead = 0;

        // Note the argument order: the row window comes before the two epsilons.
        static Geometry make(std::int64_t hiddenSize, std::int64_t vocabularySize,
                             std::int64_t hyperConnectionMultiplicity, std::int64_t maximumHeadRowsPerRead,
                             float rmsNormEpsilon, float hyperConnectionEpsilon);
        static Geometry fromConfig(const DeepSeekV4Config& config, std::int64_t maximumHeadRowsPerRead);
        friend bool operator==(const Geometry&, const Geometry&) = default;
    };

    // A global tensor is BF16 or F32.
    using Record = PlainTensorRecord;

    struct ManifestCensus {
        std::uint64_t headTableBytes = 0;
        std::uint64_t headRowBytes = 0;
        std::uint64_t embeddingTableBytes = 0;
        std::uint64_t embeddingRowBytes = 0;
        // The bytes of each declared head parameter tensor, in headParameterTensors' order.
        std::vector<std::uint64_t> headParameterTensorBytes;
        friend bool operator==(const ManifestCensus&, const ManifestCensus&) = default;
    };

    struct HeadParameters {
        tensor::array function;
        tensor::array scale;
        tensor::array base;
        tensor::array finalNorm;
    };

    struct OpenOptions {
        std::optional<std::string> unitFolder;
        ModelFileAccess fileAccess = ModelFileAccess::defaultAccess();
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        DeepSeekV4Diagnostics diagnostics;
        std::optional<std::string> indexSourceRepository;
        std::optional<std::string> indexSourceRevision;
        // The model's reads; absent: a pipeline of the unit's own, made at its first read.
        std::shared_ptr<DeepSeekV4WeightReads> reads;
    };

    // The head windows of one pass, read ahead: one ticket per window, by its first row.
    struct HeadReads {
        std::int64_t window = 0;
        std::map<std::int64_t, ReadTicket> byFirstRow;
    };

    using CheckCancellation = std::function<void()>;

    // Admits the unit or throws DeepSeekV4Error (artifact) at the first failed rule; the opener's
    // and fstat's errors pass through. No descriptor stays open.
    static std::shared_ptr<DeepSeekV4GlobalArtifact> open(std::string_view manifestBytes, const std::string& unitID,
                                                          const Geometry& geometry, OpenOptions options);

    // The head and embedding table sizes from the manifest alone; opens no file.
    static ManifestCensus manifestCensus(std::string_view manifestBytes, const std::string& unitID);
    // The same of the admitted unit.
    const ManifestCensus& census() const { return census_; }

    // Float32 [tokens, H] rows of "embed.weight", one read per token.
    tensor::array embeddingRows(const std::vector<std::int64_t>& tokenIDs,
                                const CheckCancellation& checkCancellation) const;
    // The four head tensors, loaded and checked finite once.
    HeadParameters headParameters(const CheckCancellation& checkCancellation);
    // The streams [items, M, H] folded and normed: float32 [items, H], submitted for evaluation.
    tensor::array finalHidden(const tensor::array& streams, const HeadParameters& parameters) const;
    // V logits of a [1, H] final hidden, the head read in windows of `window` rows (default
    // maximumHeadRowsPerRead), each window's read used where it landed; the reclaim rule runs
    // after every window.
    std::vector<float> logits(const tensor::array& finalHidden, std::optional<std::int64_t> window,
                              const DeepSeekV4BoundaryReclaimPolicy& reclaimPolicy,
                              const CheckCancellation& checkCancellation);
    // Float32 rows first ..< first + count of "head.weight".
    tensor::array headRows(std::int64_t first, std::int64_t count, const CheckCancellation& checkCancellation);
    // Drops the resident head and any fill buffer; the tier gets the head's reservation back.
    void releaseResidentHead();

    // The reads of every head window of `window` rows (default maximumHeadRowsPerRead) at
    // `priority`; none when the head is resident. The pipeline's refusals pass through.
    std::shared_ptr<HeadReads> submitHeadReads(std::optional<std::int64_t> window, std::int64_t priority, bool ahead);
    // The head reads the next logits take their windows from, each window's read let go once used
    // (null detaches).
    void attachHeadReads(std::shared_ptr<HeadReads> reads);
    // The reads the unit goes through (the model's, else a pipeline of its own made at the first
    // read) and their replacement by the model's.
    std::shared_ptr<DeepSeekV4WeightReads> reads() const;
    void attachReads(std::shared_ptr<DeepSeekV4WeightReads> reads);
    // A pipeline for the unit read on its own: two head windows, the head parameters and a few
    // embedding rows.
    ReadPipelineConfiguration defaultReadsConfiguration() const;
    // The bytes of one head window read (its rows' BF16 bytes) and of the head parameters.
    std::uint64_t headWindowReadBytes() const;
    std::uint64_t headParameterBytes() const;
    // The same from sizes alone: a window of at most `maximumRowsPerRead` of the head's `rows` rows
    // of `columns` BF16 values, and the head parameters' reads of `parameterBytes` (each tensor's;
    // saturating at 2^64 - 1).
    static std::uint64_t headWindowReadBytes(std::int64_t rows, std::int64_t columns, std::int64_t maximumRowsPerRead);
    static std::uint64_t headParameterBytes(const std::vector<std::uint64_t>& parameterBytes);
    // The tensors the head parameters are read from.
    static constexpr std::array<const char*, 4> headParameterTensors{"hc_head_fn", "hc_head_scale", "hc_head_base",
                                                                     "norm.weight"};

    // The pinned tier the model artifact attaches when the pin plan pins the output head.
    void attachPinnedTier(std::shared_ptr<DeepSeekV4PinnedWeightCache> tier);
    std::shared_ptr<DeepSeekV4PinnedWeightCache> pinnedTier() const;
    bool hasResidentHead() const;

    const Geometry& geometry() const { return geometry_; }
    const std::map<std::string, Record>& records() const { return records_; }

    DeepSeekV4GlobalArtifact(const DeepSeekV4GlobalArtifact&) = delete;
    DeepSeekV4GlobalArtifact& operator=(const DeepSeekV4GlobalArtifact&) = delete;

private:
    DeepSeekV4GlobalArtifact() = default;

    const Record& record(const std::string& tensor) const;
    std::int64_t rowBytes(const Record& record) const;
    std::uint64_t rowOffset(const Record& record, std::int64_t row) const;
    // Checks the record's file still has its admitted length and its range is representable.
    void checkRecordRange(const Record& record, std::uint64_t offset, std::uint64_t length) const;
    // The tensor copied out of its landed read (the head parameters outlive every pass).
    tensor::array loadPlainTensor(const std::string& tensor, const CheckCancellation& checkCancellation) const;
    void fillResidentHead(std::int64_t first, std::int64_t count, const std::uint8_t* window);
    // BF16 rows first ..< first + count of "head.weight": resident, or over the window's landed read
    // (the attached head reads', else read now).
    tensor::array headWindow(std::int64_t first, std::int64_t count, const CheckCancellation& checkCancellation);

    Geometry geometry_;
    ManifestCensus census_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    DeepSeekV4Diagnostics diagnostics_;
    std::map<std::string, Record> records_;

    mutable std::mutex readsLock_;
    mutable std::shared_ptr<DeepSeekV4WeightReads> reads_;
    std::shared_ptr<HeadReads> headReads_;

    mutable std::mutex headParameterLock_;
    std::optional<HeadParameters> admittedHeadParameters_;

    mutable std::mutex residentHeadLock_;
    std::shared_ptr<DeepSeekV4PinnedWeightCache> pinnedTier_;
    std::optional<tensor::array> residentHead_;
    struct FreeBytes {
        void operator()(std::uint8_t* bytes) const noexcept;
    };
    std::unique_ptr<std::uint8_t, FreeBytes> headFillBuffer_;
    std::int64_t headFilledRows_ = 0;
};

}  // namespace corvane
