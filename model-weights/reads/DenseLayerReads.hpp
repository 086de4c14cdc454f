// One layer's dense tensors read through the read pipeline: the tensors' bands grouped into a few
// large reads (bands that follow one another in the file joined into one read), all submitted at
// once, and each tensor cut out of the landed bytes: in place (borrowing the read's buffer, which
// stays in the arena as long as the tensor or the array it becomes) when its bands lie back to
// back inside one read, else copied into a block of its own.
//
// Used from one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model-weights/deterministic/RawTensor.hpp"
#include "model-weights/reads/JoinedRanges.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

class DenseLayerReads {
public:
    // A stretch of a tensor's bytes in the file: its payload, and the stored extent around it
    // (at least the payload; coded files check whole stored extents).
    struct Band {
        std::uint64_t offset = 0;
        std::uint64_t payloadBytes = 0;
        std::uint64_t storedBytes = 0;
        bool operator==(const Band&) const = default;
    };
    struct Tensor {
        std::string name;
        tensor::Dtype dtype = tensor::float32;
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::vector<Band> bands;  // in row order; their payloads add up to rows x cols elements
    };
    struct Options {
        std::int64_t priority = 0;
        bool ahead = false;
        // Joins a band into the read before it while the read stays at most this long and the gap
        // between them is at most joinGapBytes.
        std::uint64_t largestReadBytes = std::uint64_t{4} << 20;
        std::uint64_t joinGapBytes = std::uint64_t{64} << 10;
        // Read each band's whole stored extent (coded files that check every group they cover).
        bool readStoredExtents = false;
        // Tensors smaller than this are copied out rather than borrowed: a small tensor kept (a norm
        // vector) would otherwise hold its whole read's buffer in the arena.
        std::uint64_t copyBelowBytes = std::uint64_t{64} << 10;
    };

    // The reads' plan only: which file ranges the tensors' bands group into.
    struct Plan {
        using Read = ByteSpan;
        std::vector<Read> reads;
        // Per tensor, per band: the read it lies in.
        std::vector<std::vector<std::size_t>> bandReads;
    };
    static Plan plan(const std::vector<Tensor>& tensors, const Options& options);

    // Submits the reads. Throws ReadPipelineError (submit's refusals, and FileRefused at once when
    // the pipeline refused the file), std::invalid_argument for a tensor whose bands' payloads do
    // not add up to its elements.
    DenseLayerReads(std::shared_ptr<ReadPipeline> pipeline, ReadFileId file, std::vector<Tensor> tensors,
                    Options options);
    // Reads not landed are cancelled (those at the device waited for); tensors already taken keep
    // what they borrow.
    ~DenseLayerReads();
    DenseLayerReads(const DenseLayerReads&) = delete;
    DenseLayerReads& operator=(const DenseLayerReads&) = delete;

    std::vector<std::string> names() const;
    bool holds(const std::string& name) const { return index_.contains(name); }
    // The tensors' payload bytes.
    std::uint64_t tensorBytes() const noexcept { return tensorBytes_; }
    std::size_t readCount() const noexcept { return tickets_.size(); }
    // The bytes of the reads (the tensors' payloads and the gaps between joined bands).
    std::uint64_t readBytes() const noexcept { return readBytes_; }

    // The named tensor once the reads under it landed (waiting for them): borrowed in place, or
    // copied into a block of its own when `copy` is set, it is smaller than copyBelowBytes, or its
    // bands are not back to back in one read. Throws ReadPipelineError for a failed or cancelled read, std::out_of_range for a name
    // the layer lacks.
    RawTensor take(const std::string& name, bool copy = false);
    // Waits until every read landed; throws the first failure.
    void waitAll();
    // Whether every read has landed with its bytes (without waiting).
    bool allLanded() const;
    // Ends the reads that have not landed (waiting for those at the device).
    void cancel(const std::string& reason);
    // The earliest start to the latest end of the reads at the device, in seconds (0 while one is
    // still out).
    double readSeconds() const;

private:
    std::span<std::byte> landed(std::size_t read);

    std::shared_ptr<ReadPipeline> pipeline_;
    std::vector<Tensor> tensors_;
    std::map<std::string, std::size_t> index_;
    Plan plan_;
    std::uint64_t copyBelowBytes_ = 0;
    std::vector<ReadTicket> tickets_;
    std::uint64_t tensorBytes_ = 0;
    std::uint64_t readBytes_ = 0;
};

}  // namespace corvane
