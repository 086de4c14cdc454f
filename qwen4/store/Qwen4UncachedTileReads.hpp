// The expert store's tile reads around the page cache. Each tile file is opened once through the
// container's opener, with a direct-I/O view kept beside the descriptor and its header parsed once.
// A range whose destination, offset and length meet the file's direct-I/O alignment is read straight
// into place; any other is read as the aligned blocks that cover it into a kept bounce buffer and
// copied out, so that it too bypasses the cache; without direct I/O on the file the range is read
// and then dropped from the cache. Every request's route is counted. Safe from several threads: one
// lock guards the open files, the kept buffers and the counts, and no read happens while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "experts/accounting/DeepSeekV41ExpertReadTimings.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

class Qwen4UncachedTileReads {
public:
    // At most this many bounce buffers are kept for later reads.
    static constexpr std::size_t keptBounceBuffers = 8;

    Qwen4UncachedTileReads(ModelFileAccess::Opener open, std::shared_ptr<DeepSeekV41ExpertReadTimings> timings);

    // The pool's read of one request, as its own: the header's tile stride must be the request's,
    // then the whole tile with its digest checked (`verify`) or the expert's runs, into a
    // destination of exactly the entry's bytes. Throws DeepSeekV41Error (experts) for a wrong
    // destination, a changed header or an unrepresentable range, StorageCoreError for a failed or
    // short read, the digest check's error, and the opener's. A file whose read failed is opened
    // afresh by the next read.
    void read(const DeepSeekV41ExpertTilePool::Request& request, bool verify, std::byte* destination,
              std::int64_t destinationBytes);

    UncachedRouteCounts routes() const;
    // Bytes held in kept bounce buffers.
    std::int64_t keptBounceBytes() const;

private:
    struct Opened {
        sequence_file_io::FileDescriptor file;
        UncachedFile view;
        QuantizedTileContainer::Layout layout;
    };

    std::shared_ptr<const Opened> opened(const std::string& reference);
    void forget(const std::string& reference, const std::shared_ptr<const Opened>& which);
    void readRange(const Opened& file, const std::string& reference, std::uint64_t offset, std::int64_t length,
                   std::byte* destination);
    std::unique_ptr<AlignedBuffer> takeBounce(std::int64_t bytes, std::int64_t alignment);
    void giveBounce(std::unique_ptr<AlignedBuffer> buffer);
    void count(UncachedRoute route, std::int64_t bytes);

    const ModelFileAccess::Opener open_;
    const std::shared_ptr<DeepSeekV41ExpertReadTimings> timings_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<const Opened>> files_;
    std::vector<std::unique_ptr<AlignedBuffer>> bounces_;
    UncachedRouteCounts routes_;
};

}  // namespace corvane
