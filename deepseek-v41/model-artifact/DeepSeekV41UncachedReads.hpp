// Positional reads around the page cache, for a model artifact opened with uncached reads: each
// descriptor a read names gets an O_DIRECT twin (opened through /proc/self/fd), kept while the
// descriptor still names the same file (device and inode), so that a descriptor number reused for
// another file never reaches the old twin. Aligned requests go direct; the rest are read through
// the descriptor and dropped from the cache. A request whose file range is aligned but whose buffer
// is not is read direct into an aligned bounce buffer and copied out, so that callers whose buffers
// come from the ordinary allocator still bypass the cache. The routes taken are counted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files/UncachedFile.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/reader/TileReaderStatistics.hpp"

namespace corvane {

class DeepSeekV41UncachedReads {
public:
    // pread(2)'s contract: the bytes read (0 at end of file), or -1 with errno set; `direct`, when
    // given, says whether the page cache was bypassed. Safe from any thread.
    ssize_t read(int descriptor, void* destination, std::size_t length, off_t offset, bool* direct = nullptr);
    // The requests served by each route so far.
    UncachedReadRoutes routes() const;
    // Closes every twin and frees the bounce buffers; later reads open and allocate them again.
    void clear();

private:
    struct Twin {
        dev_t device = 0;
        ino_t inode = 0;
        std::shared_ptr<UncachedFile> file;
    };
    std::shared_ptr<UncachedFile> twinOf(int descriptor);
    // A bounce buffer of at least `bytes` aligned to `alignment`, and its return (a few are kept).
    std::unique_ptr<AlignedBuffer> takeBounce(std::size_t bytes, std::size_t alignment);
    void returnBounce(std::unique_ptr<AlignedBuffer> buffer);
    void count(bool direct, std::size_t bytes);

    mutable std::mutex lock_;
    std::map<int, Twin> twins_;
    std::vector<std::unique_ptr<AlignedBuffer>> bounces_;
    UncachedReadRoutes routes_;
};

}  // namespace corvane
