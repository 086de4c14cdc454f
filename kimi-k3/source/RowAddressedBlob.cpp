#include "kimi-k3/source/RowAddressedBlob.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "model-config/k3/TinyK3Error.hpp"
#include "model-weights/deterministic/RawTensor.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

std::string elementTypeName(tensor::Dtype dtype) { return dtype == tensor::float32 ? "float32" : "bfloat16"; }

void checkCodedStoredSize(const std::string& path, std::uint64_t fileBytes, const CodedRangeReader& reader) {
    if (fileBytes != reader.storedBytes()) {
        throw TinyK3Error::configuration(path + " is " + std::to_string(fileBytes) +
                                         " B, its coded-region tables describe " +
                                         std::to_string(reader.storedBytes()) + " B");
    }
}

RowAddressedBlob::RowAddressedBlob(std::string path, std::int64_t rows, std::int64_t cols, tensor::Dtype dtype,
                                   const ModelFileAccess::Opener& opener, SuccessfulReadObserver observer,
                                   std::shared_ptr<CodedRangeReader> codedReader, bool uncachedReads)
    : path_(std::move(path)),
      rows_(rows),
      cols_(cols),
      dtype_(dtype),
      elementBytes_(dtype == tensor::float32 ? 4 : 2),
      successfulReadObserver_(std::move(observer)),
      codedReader_(std::move(codedReader)) {
    descriptor_ = opener ? opener(path_) : ModelFileAccess::defaultAccess().open(path_);
    try {
        std::uint64_t size = fileSizeOf(descriptor_, path_);
        if (codedReader_) {
            checkCodedStoredSize(path_, size, *codedReader_);
            size = codedReader_->decodedBytes();
        }
        const auto expected = checkedMultiply(checkedMultiply(rows_, cols_), elementBytes_);
        if (rows_ < 0 || cols_ < 0 || !expected || size != static_cast<std::uint64_t>(*expected)) {
            throw TinyK3Error::configuration(
                std::filesystem::path(path_).filename().string() + " is " + std::to_string(size) + " bytes; a " +
                "dense [" + std::to_string(rows_) + ", " + std::to_string(cols_) + "] " + elementTypeName(dtype_) +
                " table is " + (expected ? std::to_string(*expected) : std::string("beyond 64 bits")) +
                ". The row-addressed " + "reading of this file does not hold.");
        }
        if (uncachedReads && !codedReader_) uncached_.emplace(UncachedFile::overDescriptor(descriptor_, path_));
    } catch (...) {
        ::close(descriptor_);
        descriptor_ = -1;
        isClosed_ = true;
        throw;
    }
}

RowAddressedBlob::~RowAddressedBlob() { close(); }

void RowAddressedBlob::readLocked(void* destination, std::uint64_t byteCount, std::uint64_t offset) {
    std::lock_guard lock(closeLock_);
    if (isClosed_) throw StorageCoreError::posix("pread", path_, EBADF);
    readByRule({descriptor_, &path_, codedReader_.get(), uncached_ ? &*uncached_ : nullptr, &successfulReadObserver_},
               destination, byteCount, offset);
}

void RowAddressedBlob::readRange(void* destination, std::uint64_t byteCount, std::uint64_t offset) {
    readLocked(destination, byteCount, offset);
}

tensor::array RowAddressedBlob::wrap(std::int64_t rows, const std::function<void(unsigned char*)>& fill,
                                     bool stored) const {
    RawTensor block = RawTensor::allocate(path_, rows, cols_, dtype_);
    fill(block.data());  // a failure frees the block with the tensor
    return stored ? block.takeStored() : block.take(false);
}

tensor::array RowAddressedBlob::readRows(const std::vector<std::int64_t>& ids) {
    for (const std::int64_t id : ids) {
        if (id < 0 || id >= rows_) {
            throw TinyK3Error::configuration("row " + std::to_string(id) + " requested from a " +
                                             std::to_string(rows_) + "-row table");
        }
    }
    const auto rowWidth = static_cast<std::uint64_t>(cols_ * elementBytes_);
    return wrap(static_cast<std::int64_t>(ids.size()), [&](unsigned char* data) {
        for (std::size_t position = 0; position < ids.size(); ++position) {
            readLocked(data + position * rowWidth, rowWidth, static_cast<std::uint64_t>(ids[position]) * rowWidth);
        }
    });
}

tensor::array RowAddressedBlob::readRowRange(std::int64_t start, std::int64_t count, bool stored) {
    const auto end = checkedAdd(start, count);
    if (start < 0 || count < 0 || !end || *end > rows_) {
        throw TinyK3Error::configuration(
            "rows " + std::to_string(start) + "..<" +
            (end ? std::to_string(*end) : std::to_string(start) + "+" + std::to_string(count)) + " requested from a " +
            std::to_string(rows_) + "-row table");
    }
    const auto rowWidth = static_cast<std::uint64_t>(cols_ * elementBytes_);
    return wrap(
        count,
        [&](unsigned char* data) {
            readLocked(data, static_cast<std::uint64_t>(count) * rowWidth,
                       static_cast<std::uint64_t>(start) * rowWidth);
        },
        stored);
}

void RowAddressedBlob::close() noexcept {
    std::lock_guard lock(closeLock_);
    if (isClosed_) return;
    isClosed_ = true;
    if (uncached_) {
        try {
            uncached_->close();
        } catch (...) {
            // Closing a read-only twin loses nothing.
        }
        uncached_.reset();
    }
    ::close(descriptor_);
    descriptor_ = -1;
}

bool RowAddressedBlob::isClosed() const {
    std::lock_guard lock(closeLock_);
    return isClosed_;
}

std::optional<UncachedRouteCounts> RowAddressedBlob::uncachedRouteCounts() const {
    std::lock_guard lock(closeLock_);
    if (!uncached_) return std::nullopt;
    return uncached_->counts();
}

}  // namespace corvane
