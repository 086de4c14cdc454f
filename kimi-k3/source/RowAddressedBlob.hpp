// A dense row-major table of a translated K3 artifact ("embed_tokens.bin", "lm_head.bin", plain
// or coded): rows x cols elements of one type without header or padding, read through the model's
// weight reads a row or a run of rows at a time (neighbouring rows joined into one read, each read
// at most a piece long) into one block that becomes a float32 array. Its size is checked against
// the shape when it is registered; the pipeline owns the descriptor from then on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model-weights/reads/JoinedRanges.hpp"
#include "model-weights/reads/ModelWeightReads.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"

namespace corvane {

using SuccessfulReadObserver = std::function<void(std::uint64_t bytes)>;

class RowAddressedBlob {
public:
    // Registers the table with `reads` (opened through their file access) and checks its (decoded)
    // size. Throws the opener's error, StorageCoreError (posix "fstat"), or TinyK3Error
    // (configuration) when a coded file's size disagrees with its tables or the size is not
    // rows x cols elements; the descriptor is closed before a refusal. The pipeline runs the
    // access's recheck at the table's first read of every pass. Reads of at most `pieceBytes`
    // (at least one row).
    RowAddressedBlob(std::shared_ptr<ModelWeightReads> reads, std::string path, std::int64_t rows, std::int64_t cols,
                     tensor::Dtype dtype, SuccessfulReadObserver observer,
                     std::shared_ptr<CodedRangeReader> codedReader, std::uint64_t pieceBytes);
    RowAddressedBlob(const RowAddressedBlob&) = delete;
    RowAddressedBlob& operator=(const RowAddressedBlob&) = delete;

    // [ids, cols] float32, row i from ids[i]. Throws TinyK3Error (configuration) "row <id>
    // requested from a <rows>-row table" before reading anything, or the read's error.
    tensor::array readRows(const std::vector<std::int64_t>& ids, std::int64_t priority);
    // [count, cols] float32 of rows start ..< start + count (in the stored dtype, BF16 say, with
    // `stored`). Throws TinyK3Error (configuration) "rows <start>..<<end> requested from a
    // <rows>-row table". Rows read ahead for exactly this range are used.
    tensor::array readRowRange(std::int64_t start, std::int64_t count, std::int64_t priority, bool stored = false);
    // Submits the range's reads as read-ahead for a later readRowRange of the same range (an
    // earlier read-ahead is dropped). A range outside the table is ignored. Throws
    // ReadPipelineError (FileRefused) at once when the pipeline refused the table's file.
    void readAhead(std::int64_t start, std::int64_t count, std::int64_t priority);

private:
    // The reads of rows start ..< start + count: pieces of at most a piece's rows.
    JoinedRanges rangeReads(std::int64_t start, std::int64_t count) const;
    std::vector<ReadTicket> submit(const JoinedRanges& joined, std::int64_t priority, bool ahead);

    std::shared_ptr<ModelWeightReads> reads_;
    const std::string path_;
    const std::int64_t rows_;
    const std::int64_t cols_;
    const tensor::Dtype dtype_;
    const std::int64_t elementBytes_;
    const SuccessfulReadObserver successfulReadObserver_;
    std::int64_t rowsPerPiece_ = 1;
    // The range read ahead, and its reads.
    std::optional<std::pair<std::int64_t, std::int64_t>> aheadRange_;
    std::vector<ReadTicket> ahead_;
};

// "bfloat16" or "float32": the element type's name in messages.
std::string elementTypeName(tensor::Dtype dtype);

// Admits a global file whose bytes `check` accepts: its size (StorageCoreError posix "fstat"), or
// with a coded reader its decoded size once the size is the reader's stored size, else "<path> is
// <size> B, its coded-region tables describe <stored> B" (TinyK3Error configuration).
ModelReadFiles::Admit admitGlobalFile(const CodedRangeReader* codedReader,
                                      std::function<void(std::uint64_t bytes)> check);

}  // namespace corvane
