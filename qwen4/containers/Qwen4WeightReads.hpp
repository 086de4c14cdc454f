// A Qwen4 container's weight reads through a run's read pipeline: each weight file registered once
// (opened through the container's file access), and the requests of every kind of weight — a dense
// item's tensors in a few large reads, a head window in one, a routed expert's tile in one,
// embedding rows and n-gram pages one read each — with arrays built over the landed bytes in place
// (each array holds its read's ticket, so the bytes stay as long as the array) or copied out where
// the weights outlive a pass (pinned layers, a pinned head). Every read the model uses is counted in
// the container's read counter when its bytes are used. Safe from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "model-weights/reads/ModelReadFiles.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

using Qwen4NamedArrays = std::map<std::string, tensor::array>;

// The reads of one stream item in flight: a dense item's tensors (each at a place in one of the
// reads) or a head window's tiles (one read).
struct Qwen4ItemRead {
    struct Piece {
        std::string tensor;        // the manifest tensor's name
        std::size_t read = 0;      // which of the tickets holds it
        std::uint64_t within = 0;  // its first byte within that read
    };
    std::vector<ReadTicket> tickets;
    std::vector<Piece> pieces;                                        // empty for a head window
    std::optional<std::pair<std::int64_t, std::int64_t>> headWindow;  // first tile, count
    Qwen4ReadCounter::Category category = Qwen4ReadCounter::Category::layerDense;
    std::int64_t byteCount = 0;  // the tensors' bytes, or count x tile stride

    bool empty() const { return tickets.empty(); }
};

// The n-gram pages of a pass in flight, and the rows to cut from them.
struct Qwen4NGramRead {
    std::vector<std::vector<std::uint64_t>> rows;  // per token, as the hasher gave them
    std::vector<std::uint64_t> pageOffsets;        // distinct, ascending
    std::vector<ReadTicket> tickets;               // one per page, in pageOffsets order
};

class Qwen4WeightReads {
public:
    // The most row and page reads a call keeps in the pipeline at once (each takes a few granules).
    static constexpr std::size_t smallReadsAtOnce = 64;
    // Dense tensors of one file are joined into reads (joinRanges) of at most this many bytes, across
    // gaps of at most `denseGapBytes`; tensors that overlap share a read.
    static constexpr std::uint64_t denseReadBytes = 256ull << 20;
    static constexpr std::uint64_t denseGapBytes = 64ull << 10;

    Qwen4WeightReads(std::shared_ptr<const Qwen4Container> container, std::shared_ptr<ReadPipeline> pipeline);

    const Qwen4Container& container() const { return *container_; }
    const std::shared_ptr<ReadPipeline>& pipeline() const { return pipeline_; }

    // The pipeline's id of a container file (its manifest path), opened through the container's
    // access and registered on first use. Throws the opener's and the pipeline's errors.
    ReadFileId file(const std::string& manifestPath);

    // The reads of a dense item: the named stream tensors, grouped by file in offset order into as
    // few reads as the limits above allow. Throws Qwen4Error (artifact) for a name the manifest does
    // not list, a tensor outside a stream or of the wrong size, and the pipeline's refusals.
    Qwen4ItemRead submitDense(const std::vector<std::string>& names, Qwen4ReadCounter::Category category,
                              std::int64_t priority, bool ahead);
    // The reads of head tiles first ..< first + count, as one read.
    Qwen4ItemRead submitHeadWindow(std::int64_t first, std::int64_t count, std::int64_t priority, bool ahead);

    // Waits for the item's reads and gives its tensors as arrays: over the read bytes (each array
    // holding its read's ticket), or copied out when `copied`. Counts the item in the container's
    // read counter. The item is used up (its tickets let go). Throws the reads' failures.
    Qwen4NamedArrays arrays(Qwen4ItemRead& item, bool copied = false);
    // A head window's tiles in tile order, over the read bytes or copied out; counted like arrays.
    std::vector<AffineWeights> headWindow(Qwen4ItemRead& item, bool copied = false);
    // The two steps in one.
    Qwen4NamedArrays readTensors(const std::vector<std::string>& names, Qwen4ReadCounter::Category category,
                                 bool copied = false, std::int64_t priority = 0);
    // One head tile, copied out of the read (a pinned head).
    AffineWeights headTile(std::int64_t index, std::int64_t priority = 0);

    // The embedding rows of the tokens (one weight per token, in order), read at `priority` and
    // copied into one weight. Throws Qwen4Error (operatorInput) for a token outside the embedding,
    // (artifact) for an embedding that is not a bfloat16-scaled affine module.
    AffineWeights embedTokens(const std::vector<std::int64_t>& tokens, std::int64_t priority = 0);

    // The pages holding the rows (per token, the hasher's rows), submitted now; at most
    // smallReadsAtOnce pages go to the pipeline before the rows are taken. Throws the layout's
    // refusals.
    Qwen4NGramRead submitNGramRows(std::vector<std::vector<std::uint64_t>> rows, std::int64_t priority);
    // Every row asked for (the tokens' lists one after another) cut out of its page: each page
    // waited for in offset order, its rows copied, the page let go and the next page submitted at
    // `priority`; counted under "ngram" with the pages read. Throws the reads' failures and the
    // engram refusal of a row reaching outside its page.
    std::vector<EngramRowPageContainer::AffineRow> ngramRows(Qwen4NGramRead& read, std::int64_t priority);

    // One routed expert's stored tile of a projection.
    ReadRequest expertTileRequest(const std::string& unit, Qwen4ExpertProjection projection, std::int64_t expert,
                                  std::int64_t priority, bool ahead = false);

    // The bytes a read of `length` takes in an arena of `granuleBytes` granules at most (a direct
    // read widened to the file's alignment takes up to two granules more).
    static std::uint64_t arenaBytesOfRead(std::uint64_t length, std::uint64_t granuleBytes);

private:
    std::shared_ptr<const Qwen4Container> container_;
    std::shared_ptr<ReadPipeline> pipeline_;
    ModelReadFiles files_;
};

}  // namespace corvane
