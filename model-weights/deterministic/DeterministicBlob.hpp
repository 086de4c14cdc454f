// One open per-layer deterministic blob file of a translated K3 artifact: where each dense tensor
// lies in it, the descriptor it is read through, and the count of bytes read through it (which
// the read-ahead stager zeroes before staging a layer and reads afterwards). Closing is guarded,
// so a read in progress finishes before the descriptor goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/files/UncachedFile.hpp"
#include "storage/reader/DecodedRangeSource.hpp"

namespace corvane {

// A stretch of a tensor's bytes stored as they are, at `offset` in the blob.
struct DeterministicBand {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const DeterministicBand&) const = default;
};

// Where one tensor lies: its stored type ("F32" reads as float32, anything else as bfloat16),
// its shape, and its bands in order.
struct DeterministicTensorEntry {
    std::string dtype;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<DeterministicBand> bands;
    bool operator==(const DeterministicTensorEntry&) const = default;
};

// How band reads treat the page cache.
enum class DeterministicBlobReads {
    cached,    // plain positional reads
    uncached,  // through UncachedFile: direct I/O where aligned, else the range is dropped after
};

// How a blob is opened and read beyond the cache mode: the opener of its file, a decoder when the
// file is a coded-region file (band offsets are then offsets of the decoded bytes, and reads are
// never uncached), and who is told the byte count of every band read that succeeded.
struct DeterministicBlobAccess {
    DeterministicBlobReads reads = DeterministicBlobReads::cached;
    // Returns an open read-only descriptor that the blob then owns; may throw. None: open(2)
    // read-only and close-on-exec, failing with StorageCoreError (posix "open").
    std::function<int(const std::string& path)> opener;
    std::shared_ptr<DecodedRangeSource> decodedRange;
    // Called on the reading thread.
    std::function<void(std::uint64_t bytes)> successfulReadObserver;
};

class DeterministicBlob {
public:
    // Opens `path` read-only and close-on-exec. Throws StorageCoreError (posix "open").
    static std::shared_ptr<DeterministicBlob> open(std::string path,
                                                   std::map<std::string, DeterministicTensorEntry> byTensor,
                                                   DeterministicBlobReads reads = DeterministicBlobReads::cached);
    // Opens `path` as `access` says; the opener's failure passes through unchanged.
    static std::shared_ptr<DeterministicBlob> open(std::string path,
                                                   std::map<std::string, DeterministicTensorEntry> byTensor,
                                                   DeterministicBlobAccess access);

    DeterministicBlob(const DeterministicBlob&) = delete;
    DeterministicBlob& operator=(const DeterministicBlob&) = delete;
    ~DeterministicBlob();

    const std::string& path() const noexcept { return path_; }
    const std::map<std::string, DeterministicTensorEntry>& byTensor() const noexcept { return byTensor_; }
    const DeterministicTensorEntry* entry(const std::string& name) const;

    // Reads `length` bytes at `offset` into `data`, whole or not at all, while holding the blob
    // open. Throws StorageCoreError: posix ("pread", EBADF once closed, or the read's errno) or
    // shortTransfer when the file ends first; a coded blob also the decoder's errors. Does not
    // count the bytes; tells the observer after a read that succeeded.
    void readBand(void* data, std::uint64_t length, std::uint64_t offset) const;

    bool isCoded() const noexcept { return decodedRange_ != nullptr; }
    // How many band requests and bytes each uncached route served; none for cached reads.
    std::optional<UncachedRouteCounts> uncachedRouteCounts() const;

    // Byte accounting: a saturating count; an overflow sticks until the next reset.
    void resetByteAccounting();
    void noteBytesRead(std::uint64_t bytes);
    std::uint64_t bytesRead() const;
    bool byteAccountingOverflowed() const;

    // Closes the descriptor once; waits for reads in progress. Throws nothing.
    void close() noexcept;
    bool isClosed() const;

private:
    DeterministicBlob(std::string path, std::map<std::string, DeterministicTensorEntry> byTensor, int descriptor,
                      std::optional<UncachedFile> uncached, DeterministicBlobAccess access);

    const std::string path_;
    const std::map<std::string, DeterministicTensorEntry> byTensor_;

    mutable std::shared_mutex closeLock_;  // reads share it, closing takes it alone
    int descriptor_ = -1;
    std::optional<UncachedFile> uncached_;
    const std::shared_ptr<DecodedRangeSource> decodedRange_;
    const std::function<void(std::uint64_t)> successfulReadObserver_;
    bool isClosed_ = false;

    mutable std::mutex accountingLock_;
    std::uint64_t bytesRead_ = 0;
    bool byteAccountingOverflowed_ = false;
};

}  // namespace corvane
