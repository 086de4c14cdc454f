// A dense row-major table of a translated K3 artifact ("embed_tokens.bin", "lm_head.bin", plain
// or coded): rows x cols elements of one type without header or padding, read a row or a run of
// rows at a time into one block that becomes a float32 array without a copy. Its size is checked
// against the shape when it is opened. Closing is guarded, so it happens once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kimi-k3/source/ReadRule.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

class RowAddressedBlob {
public:
    // Opens the table through `opener` and checks its (decoded) size. Throws the opener's error,
    // StorageCoreError (posix "fstat"), or TinyK3Error (configuration) when a coded file's size
    // disagrees with its tables or the size is not rows x cols elements; the descriptor is closed
    // before a refusal. `uncachedReads` is ignored for a coded table.
    RowAddressedBlob(std::string path, std::int64_t rows, std::int64_t cols, tensor::Dtype dtype,
                     const ModelFileAccess::Opener& opener, SuccessfulReadObserver observer,
                     std::shared_ptr<CodedRangeReader> codedReader, bool uncachedReads = false);
    ~RowAddressedBlob();
    RowAddressedBlob(const RowAddressedBlob&) = delete;
    RowAddressedBlob& operator=(const RowAddressedBlob&) = delete;

    // [ids, cols] float32, row i from ids[i]. Throws TinyK3Error (configuration) "row <id>
    // requested from a <rows>-row table" before reading anything, or the read's error.
    tensor::array readRows(const std::vector<std::int64_t>& ids);
    // [count, cols] float32 of rows start ..< start + count, in one read (in the stored dtype, BF16
    // say, with `stored`). Throws TinyK3Error (configuration) "rows <start>..<<end> requested from a
    // <rows>-row table".
    tensor::array readRowRange(std::int64_t start, std::int64_t count, bool stored = false);
    // One read of `byteCount` bytes at `offset` by the read rule.
    void readRange(void* destination, std::uint64_t byteCount, std::uint64_t offset);

    void close() noexcept;
    bool isClosed() const;

    const std::string& path() const noexcept { return path_; }
    std::int64_t rows() const noexcept { return rows_; }
    std::int64_t cols() const noexcept { return cols_; }
    tensor::Dtype dtype() const noexcept { return dtype_; }
    std::int64_t elementBytes() const noexcept { return elementBytes_; }
    bool isCoded() const noexcept { return codedReader_ != nullptr; }
    // Requests and bytes per uncached route; none when reads go through the page cache.
    std::optional<UncachedRouteCounts> uncachedRouteCounts() const;

private:
    // Reads under the close lock (a closed table fails with posix EBADF).
    void readLocked(void* destination, std::uint64_t byteCount, std::uint64_t offset);
    tensor::array wrap(std::int64_t rows, const std::function<void(unsigned char*)>& fill, bool stored = false) const;

    const std::string path_;
    const std::int64_t rows_;
    const std::int64_t cols_;
    const tensor::Dtype dtype_;
    int descriptor_ = -1;
    const std::int64_t elementBytes_;
    const SuccessfulReadObserver successfulReadObserver_;
    const std::shared_ptr<CodedRangeReader> codedReader_;
    std::optional<UncachedFile> uncached_;
    mutable std::mutex closeLock_;
    bool isClosed_ = false;
};

// "bfloat16" or "float32": the element type's name in messages.
std::string elementTypeName(tensor::Dtype dtype);

// Refuses an open global file whose size disagrees with its coded reader's tables:
// "<path> is <size> B, its coded-region tables describe <stored> B" (TinyK3Error configuration).
void checkCodedStoredSize(const std::string& path, std::uint64_t fileBytes, const CodedRangeReader& reader);

}  // namespace corvane
