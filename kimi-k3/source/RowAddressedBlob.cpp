#include "kimi-k3/source/RowAddressedBlob.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "model-config/k3/TinyK3Error.hpp"
#include "model-weights/deterministic/RawTensor.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/pipeline/ReadRefusal.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane {

std::string elementTypeName(tensor::Dtype dtype) { return dtype == tensor::float32 ? "float32" : "bfloat16"; }

void checkCodedStoredSize(const std::string& path, std::uint64_t fileBytes, const CodedRangeReader& reader) {
    if (fileBytes != reader.storedBytes()) {
        throw TinyK3Error::configuration(path + " is " + std::to_string(fileBytes) +
                                         " B, its coded-region tables describe " +
                                         std::to_string(reader.storedBytes()) + " B");
    }
}

std::uint64_t fileSizeOf(int descriptor, const std::string& path) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) throw StorageCoreError::posix("fstat", path, errno);
    return static_cast<std::uint64_t>(status.st_size);
}

RowAddressedBlob::RowAddressedBlob(std::shared_ptr<ReadPipeline> pipeline, std::string path, std::int64_t rows,
                                   std::int64_t cols, tensor::Dtype dtype, const ModelFileAccess& access,
                                   SuccessfulReadObserver observer, std::shared_ptr<CodedRangeReader> codedReader,
                                   std::uint64_t pieceBytes)
    : pipeline_(std::move(pipeline)),
      path_(std::move(path)),
      rows_(rows),
      cols_(cols),
      dtype_(dtype),
      elementBytes_(dtype == tensor::float32 ? 4 : 2),
      successfulReadObserver_(std::move(observer)),
      coded_(codedReader != nullptr) {
    OwnedDescriptor descriptor(access.openOrDefault(path_));
    std::uint64_t size = fileSizeOf(descriptor.get(), path_);
    if (codedReader) {
        checkCodedStoredSize(path_, size, *codedReader);
        size = codedReader->decodedBytes();
    }
    const auto expected = checkedMultiply(checkedMultiply(rows_, cols_), elementBytes_);
    if (rows_ < 0 || cols_ < 0 || !expected || size != static_cast<std::uint64_t>(*expected)) {
        throw TinyK3Error::configuration(std::filesystem::path(path_).filename().string() + " is " +
                                         std::to_string(size) + " bytes; a " + "dense [" + std::to_string(rows_) +
                                         ", " + std::to_string(cols_) + "] " + elementTypeName(dtype_) + " table is " +
                                         (expected ? std::to_string(*expected) : std::string("beyond 64 bits")) +
                                         ". The row-addressed " + "reading of this file does not hold.");
    }
    file_ = pipeline_->openFile(descriptor.release(), path_, std::move(codedReader), access.checkOf(path_));
    const auto rowBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(cols_ * elementBytes_, 1));
    rowsPerPiece_ = static_cast<std::int64_t>(std::max<std::uint64_t>(1, pieceBytes / rowBytes));
}

std::vector<RowAddressedBlob::Piece> RowAddressedBlob::piecesOf(std::int64_t start, std::int64_t count) const {
    std::vector<Piece> pieces;
    for (std::int64_t row = start; row < start + count; row += rowsPerPiece_) {
        pieces.push_back({row, std::min(rowsPerPiece_, start + count - row)});
    }
    return pieces;
}

std::vector<ReadTicket> RowAddressedBlob::submit(const std::vector<Piece>& pieces, std::int64_t priority, bool ahead) {
    const auto rowBytes = static_cast<std::uint64_t>(cols_ * elementBytes_);
    std::vector<ReadRequest> requests;
    requests.reserve(pieces.size());
    for (const Piece& piece : pieces) {
        requests.push_back({file_, static_cast<std::uint64_t>(piece.firstRow) * rowBytes,
                            static_cast<std::uint64_t>(piece.rows) * rowBytes, priority, ReadKind::dense, ahead});
    }
    return pipeline_->submit(requests);
}

tensor::array RowAddressedBlob::readRows(const std::vector<std::int64_t>& ids, std::int64_t priority) {
    for (const std::int64_t id : ids) {
        if (id < 0 || id >= rows_) {
            throw TinyK3Error::configuration("row " + std::to_string(id) + " requested from a " +
                                             std::to_string(rows_) + "-row table");
        }
    }
    const auto rowBytes = static_cast<std::size_t>(cols_ * elementBytes_);
    RawTensor block = RawTensor::allocate(path_, static_cast<std::int64_t>(ids.size()), cols_, dtype_);
    if (ids.empty()) return block.take(false);
    // Runs of neighbouring rows (each row read once however often it is asked for), a piece each.
    std::vector<std::int64_t> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<Piece> pieces;
    for (const std::int64_t row : sorted) {
        if (!pieces.empty() && pieces.back().firstRow + pieces.back().rows == row &&
            pieces.back().rows < rowsPerPiece_) {
            ++pieces.back().rows;
        } else {
            pieces.push_back({row, 1});
        }
    }
    // Each piece's rows are copied out as it lands, and its buffer given back at once.
    std::map<std::int64_t, std::vector<std::size_t>> positionsOfRow;
    for (std::size_t position = 0; position < ids.size(); ++position) positionsOfRow[ids[position]].push_back(position);
    ReadCompletions completions(submit(pieces, priority, false));
    while (!completions.done()) {
        for (const std::size_t p : completions.next()) {
            const std::span<std::byte> bytes = completions.ticket(p).bytes();
            for (std::int64_t r = 0; r < pieces[p].rows; ++r) {
                for (const std::size_t position : positionsOfRow.at(pieces[p].firstRow + r)) {
                    std::memcpy(block.data() + position * rowBytes,
                                bytes.data() + static_cast<std::size_t>(r) * rowBytes, rowBytes);
                }
            }
            if (successfulReadObserver_) successfulReadObserver_(bytes.size());
            completions.release(p);
        }
    }
    return block.take(false);
}

void RowAddressedBlob::readAhead(std::int64_t start, std::int64_t count, std::int64_t priority) {
    const auto end = checkedAdd(start, count);
    if (start < 0 || count < 1 || !end || *end > rows_) return;
    ahead_.clear();
    aheadRange_ = std::make_pair(start, count);
    ahead_ = submit(piecesOf(start, count), priority, true);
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
    const auto rowBytes = static_cast<std::size_t>(cols_ * elementBytes_);
    RawTensor block = RawTensor::allocate(path_, count, cols_, dtype_);
    if (count == 0) return stored ? block.takeStored() : block.take(false);
    std::vector<ReadTicket> tickets;
    if (aheadRange_ == std::make_pair(start, count)) {
        tickets = std::move(ahead_);
        aheadRange_.reset();
        ahead_.clear();
    } else {
        tickets = submit(piecesOf(start, count), priority, false);
    }
    ReadCompletions completions(std::move(tickets));
    while (!completions.done()) {
        for (const std::size_t p : completions.next()) {
            const std::span<std::byte> bytes = completions.ticket(p).bytes();
            std::memcpy(block.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(rowsPerPiece_) * rowBytes,
                        bytes.data(), bytes.size());
            if (successfulReadObserver_) successfulReadObserver_(bytes.size());
            completions.release(p);
        }
    }
    return stored ? block.takeStored() : block.take(false);
}

}  // namespace corvane
