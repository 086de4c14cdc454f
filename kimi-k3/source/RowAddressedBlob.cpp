/*
 * Serves rows of a dense table by turning row numbers into byte offsets, submitting the reads to
 * the shared pipeline and copying each landed buffer into one block. The constructor registers the
 * file and fixes the rows per piece, on which all later splitting depends. Scattered rows are
 * sorted and joined first, whereas a run of rows is cut into consecutive pieces. A read-ahead
 * leaves its range and tickets in the object, and the next request for exactly that range takes
 * them over instead of submitting again.
 */
#include "kimi-k3/source/RowAddressedBlob.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "model-config/k3/TinyK3Error.hpp"
#include "model-weights/deterministic/RawTensor.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/pipeline/ReadRefusal.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

// Every type other than float32 is named bfloat16, in step with the constructor, which gives every
// such type two bytes per element.
std::string elementTypeName(tensor::Dtype dtype) { return dtype == tensor::float32 ? "float32" : "bfloat16"; }

// The returned function keeps the bare reader pointer, so the reader must outlive it; `check` is
// moved in and owned.
ModelReadFiles::Admit admitGlobalFile(const CodedRangeReader* codedReader,
                                      std::function<void(std::uint64_t bytes)> check) {
    return [codedReader, check = std::move(check)](int descriptor, const std::string& path) {
        auto size = static_cast<std::uint64_t>(sequence_file_io::fileLength(descriptor, path));
        if (codedReader != nullptr) {
            // The size on disk is compared with the stored size first, because `check` then sees
            // the decoded size and could not notice a truncated coded file.
            if (size != codedReader->storedBytes()) {
                throw TinyK3Error::configuration(path + " is " + std::to_string(size) +
                                                 " B, its coded-region tables describe " +
                                                 std::to_string(codedReader->storedBytes()) + " B");
            }
            size = codedReader->decodedBytes();
        }
        check(size);
    };
}

RowAddressedBlob::RowAddressedBlob(std::shared_ptr<ModelWeightReads> reads, std::string path, std::int64_t rows,
                                   std::int64_t cols, tensor::Dtype dtype, SuccessfulReadObserver observer,
                                   std::shared_ptr<CodedRangeReader> codedReader, std::uint64_t pieceBytes)
    : reads_(std::move(reads)),
      path_(std::move(path)),
      rows_(rows),
      cols_(cols),
      dtype_(dtype),
      elementBytes_(dtype == tensor::float32 ? 4 : 2),
      successfulReadObserver_(std::move(observer)) {
    // The product is empty when it overflows 64 bits, and the check below then refuses any file
    // size. Negative dimensions are tested separately, since two of them would multiply to a
    // plausible positive size.
    const auto expected = checkedMultiply(checkedMultiply(rows_, cols_), elementBytes_);
    const auto fitsTheShape = [&](std::uint64_t size) {
        if (rows_ < 0 || cols_ < 0 || !expected || size != static_cast<std::uint64_t>(*expected)) {
            throw TinyK3Error::configuration(
                std::filesystem::path(path_).filename().string() + " is " + std::to_string(size) + " bytes; a " +
                "dense [" + std::to_string(rows_) + ", " + std::to_string(cols_) + "] " + elementTypeName(dtype_) +
                " table is " + (expected ? std::to_string(*expected) : std::string("beyond 64 bits")) +
                ". The row-addressed " + "reading of this file does not hold.");
        }
    };
    // The bare pointer is taken before the call because the same call moves `codedReader` away,
    // and the order in which arguments are evaluated is not fixed.
    const CodedRangeReader* reader = codedReader.get();
    (void)reads_->file(path_, admitGlobalFile(reader, fitsTheShape), std::move(codedReader));
    // At least 1, so a table without columns does not divide by zero. With 4096 bfloat16 columns a
    // row is 8192 B and a 1 MiB piece holds 128 rows; a piece smaller than a row still gives one
    // row.
    const auto rowBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(cols_ * elementBytes_, 1));
    rowsPerPiece_ = static_cast<std::int64_t>(std::max<std::uint64_t>(1, pieceBytes / rowBytes));
}

// Fills `reads` but not `places`, as the pieces are consecutive and need no lookup. With 4 rows
// per piece, start 5 and count 10 give rows 5 to 8, 9 to 12 and 13 to 14.
JoinedRanges RowAddressedBlob::rangeReads(std::int64_t start, std::int64_t count) const {
    const auto rowBytes = static_cast<std::uint64_t>(cols_ * elementBytes_);
    JoinedRanges joined;
    for (std::int64_t row = start; row < start + count; row += rowsPerPiece_) {
        const std::int64_t rows = std::min(rowsPerPiece_, start + count - row);
        joined.reads.push_back(
            {static_cast<std::uint64_t>(row) * rowBytes, static_cast<std::uint64_t>(rows) * rowBytes});
    }
    return joined;
}

// The callers use a landed read's index to look up its span in `joined`, so the reads are
// submitted in the order of `joined.reads`.
std::vector<ReadTicket> RowAddressedBlob::submit(const JoinedRanges& joined, std::int64_t priority, bool ahead) {
    std::vector<ModelWeightReads::Read> reads;
    reads.reserve(joined.reads.size());
    for (const ByteSpan& read : joined.reads) {
        reads.push_back({path_, read.offset, read.length, ReadKind::dense, priority, ahead});
    }
    return reads_->submit(reads);
}

tensor::array RowAddressedBlob::readRows(const std::vector<std::int64_t>& ids, std::int64_t priority) {
    for (const std::int64_t id : ids) {
        if (id < 0 || id >= rows_) {
            throw TinyK3Error::configuration("row " + std::to_string(id) + " requested from a " +
                                             std::to_string(rows_) + "-row table");
        }
    }
    const auto rowBytes = static_cast<std::uint64_t>(cols_ * elementBytes_);
    // Allocated before the test for no ids, so an empty request still yields an array with the
    // right columns and type.
    RawTensor block = RawTensor::allocate(path_, static_cast<std::int64_t>(ids.size()), cols_, dtype_);
    if (ids.empty()) return block.take(false);
    // Each row read once however often it is asked for; neighbouring rows joined into reads of at
    // most a piece.
    std::map<std::int64_t, std::vector<std::size_t>> positionsOfRow;
    // For ids 7, 3, 7 the map holds row 3 at position 1 and row 7 at positions 0 and 2, in
    // ascending row order.
    for (std::size_t position = 0; position < ids.size(); ++position) positionsOfRow[ids[position]].push_back(position);
    std::vector<ByteSpan> ranges;
    std::vector<const std::vector<std::size_t>*> positions;
    for (const auto& [row, at] : positionsOfRow) {
        ranges.push_back({static_cast<std::uint64_t>(row) * rowBytes, rowBytes});
        // Points into the map's own entry, so `positionsOfRow` must stay unchanged until the
        // copies are done.
        positions.push_back(&at);
    }
    const JoinedRanges joined = joinRanges(ranges, 0, static_cast<std::uint64_t>(rowsPerPiece_) * rowBytes);
    std::vector<std::vector<std::size_t>> rangesOfRead(joined.reads.size());
    // Inverts the places: for each read, the ranges it contains, so that a landed buffer finds its
    // rows without a search.
    for (std::size_t r = 0; r < ranges.size(); ++r) rangesOfRead[joined.places[r].read].push_back(r);
    // Each read's rows are copied out as it lands, and its buffer given back at once.
    copyAsLanded(submit(joined, priority, false), [&](std::size_t read, std::span<const std::byte> bytes) {
        for (const std::size_t r : rangesOfRead[read]) {
            for (const std::size_t position : *positions[r]) {
                std::memcpy(block.data() + position * rowBytes, bytes.data() + joined.places[r].offsetInRead,
                            static_cast<std::size_t>(rowBytes));
            }
        }
        // Counts bytes read, not bytes delivered: a row asked for twice is reported once.
        if (successfulReadObserver_) successfulReadObserver_(bytes.size());
    });
    return block.take(false);
}

void RowAddressedBlob::readAhead(std::int64_t start, std::int64_t count, std::int64_t priority) {
    const auto end = checkedAdd(start, count);
    // Returns before touching the stored state, so an ignored range leaves an earlier read-ahead
    // usable.
    if (start < 0 || count < 1 || !end || *end > rows_) return;
    ahead_.clear();
    aheadRange_ = std::make_pair(start, count);
    ahead_ = submit(rangeReads(start, count), priority, true);
    // A read ahead of its pass reports its file's refusal now, in the pass that submitted it.
    throwFileRefusal(ahead_);
}

tensor::array RowAddressedBlob::readRowRange(std::int64_t start, std::int64_t count, std::int64_t priority,
                                             bool stored) {
    const auto end = checkedAdd(start, count);
    if (start < 0 || count < 0 || !end || *end > rows_) {
        throw TinyK3Error::configuration(
            "rows " + std::to_string(start) + "..<" +
            (end ? std::to_string(*end) : std::to_string(start) + "+" + std::to_string(count)) + " requested from a " +
            std::to_string(rows_) + "-row table");
    }
    RawTensor block = RawTensor::allocate(path_, count, cols_, dtype_);
    // An empty range has no reads, so it must return before `front()` is called below.
    if (count == 0) return stored ? block.takeStored() : block.take(false);
    const JoinedRanges joined = rangeReads(start, count);
    std::vector<ReadTicket> tickets;
    // Start and count must both match. The tickets then fit `joined` index for index, since both
    // came from `rangeReads` with the same arguments. For any other range the read-ahead stays
    // held and new reads are submitted.
    if (aheadRange_ == std::make_pair(start, count)) {
        tickets = std::move(ahead_);
        // Forgets the range along with its tickets, so a second request for it submits fresh
        // reads.
        aheadRange_.reset();
        ahead_.clear();
    } else {
        tickets = submit(joined, priority, false);
    }
    const std::uint64_t first = joined.reads.front().offset;
    copyAsLanded(std::move(tickets), [&](std::size_t read, std::span<const std::byte> bytes) {
        // Pieces may land in any order, as each one's place follows from its offset. With 100 B
        // rows, start 5 and pieces of 4 rows, the second read begins at 900 and the first at 500,
        // so it goes to byte 400.
        std::memcpy(block.data() + (joined.reads[read].offset - first), bytes.data(), bytes.size());
        if (successfulReadObserver_) successfulReadObserver_(bytes.size());
    });
    return stored ? block.takeStored() : block.take(false);
}

}  // namespace corvane
