// The expert store's tile reads around the page cache. Each tile file is opened once through the
// container's opener, with a direct-I/O view kept beside the descriptor and its header parsed once.
// A range is read with direct I/O as the aligned blocks that cover it into a slot of a read-buffer
// arena (huge pages where the kernel has them: a large direct read into small pages costs several
// times more on virtualised disks) and copied into place. A range larger than a slot, or one read
// while every slot is busy, goes straight into place when it meets the file's alignment, else
// through a kept aligned buffer. Without direct I/O on the file the range is read and then dropped
// from the cache. Every request's route is counted. Safe from several threads: one lock guards the
// open files, the free slots, the kept buffers and the counts, and no read happens while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "experts/accounting/DeepSeekV41ExpertReadTimings.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/ReadBufferArena.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

class Qwen4UncachedTileReads {
public:
    // At most this many bounce buffers are kept for later reads.
    static constexpr std::size_t keptBounceBuffers = 8;

    // `slots` arena slots for ranges of up to `slotRangeBytes` (a slot also holds the partial blocks
    // at either end); no arena for zero slots.
    Qwen4UncachedTileReads(ModelFileAccess::Opener open, std::shared_ptr<DeepSeekV41ExpertReadTimings> timings,
                           std::int64_t slots = 0, std::int64_t slotRangeBytes = 0);

    // The pool's read of one request, as its own: the header's tile stride must be the request's,
    // then the whole tile with its digest checked (`verify`) or the expert's runs, into a
    // destination of exactly the entry's bytes. Throws DeepSeekV41Error (experts) for a wrong
    // destination, a changed header or an unrepresentable range, StorageCoreError for a failed or
    // short read, the digest check's error, and the opener's. A file whose read failed is opened
    // afresh by the next read.
    void read(const DeepSeekV41ExpertTilePool::Request& request, bool verify, std::byte* destination,
              std::int64_t destinationBytes);

    UncachedRouteCounts routes() const;
    // Bytes held in kept bounce buffers (beside the arena).
    std::int64_t keptBounceBytes() const;
    // The arena's mapped bytes; 0 without one.
    std::int64_t arenaBytes() const;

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
    std::optional<std::int64_t> takeSlot(std::int64_t bytes);
    void giveSlot(std::int64_t slot);
    std::unique_ptr<AlignedBuffer> takeBounce(std::int64_t bytes, std::int64_t alignment);
    void giveBounce(std::unique_ptr<AlignedBuffer> buffer);
    void count(UncachedRoute route, std::int64_t bytes);

    const ModelFileAccess::Opener open_;
    const std::shared_ptr<DeepSeekV41ExpertReadTimings> timings_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<const Opened>> files_;
    std::vector<std::unique_ptr<AlignedBuffer>> bounces_;
    std::unique_ptr<ReadBufferArena> arena_;
    std::vector<std::int64_t> freeSlots_;
    UncachedRouteCounts routes_;
};

}  // namespace corvane
