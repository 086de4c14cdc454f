// Chunked positional reads of one byte range of a payload file: the range is cut into chunks of
// 1 to 4 MiB and read up to `readDepth` chunks at a time on the process-wide I/O queue, the
// caller helping and waiting. Each caller owns its descriptor, destination and depth; several
// reads may run at once from different threads.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include <sys/types.h>

namespace corvane {

class ConcurrentQueue;

class DeepSeekV41ConcurrentRead {
public:
    // Runs before every batch and once after the last; whatever it throws ends the read.
    using CancellationCheck = std::function<void()>;
    // The positional read itself; tests replace it to fail on purpose.
    using PositionalRead = std::function<ssize_t(int descriptor, void* destination, std::size_t length, off_t offset)>;

    // One concurrent batch's first error, kept under its lock.
    struct Failure {
        std::mutex lock;
        std::exception_ptr error;
    };

    // What a read runs on: the positional read, the page size chunks round to, and the queue
    // batches run on. Defaults: pread(2), the system page size, ioQueue().
    struct Environment {
        PositionalRead positionalRead;
        std::int64_t pageSize = 0;
        ConcurrentQueue* queue = nullptr;
    };

    static constexpr std::int64_t smallestChunk = 1'048'576;
    static constexpr std::int64_t largestChunk = 4'194'304;

    // The chunk size for a range of `length` bytes read `depth` chunks at a time.
    static std::int64_t chunkBytes(std::int64_t length, std::int64_t depth);
    static std::int64_t chunkBytes(std::int64_t length, std::int64_t depth, std::int64_t pageSize);

    // Reads [offset, offset + length) of the descriptor into `destination`. Throws StorageCoreError
    // (posix "pread", or shortTransfer "pread" with the offset where a read returned 0; the first
    // failure of a batch), or the check's own error. `length` below 1 reads nothing.
    static void read(int descriptor, const std::string& path, std::int64_t offset, std::int64_t length,
                     void* destination, std::int64_t depth, const CancellationCheck* check = nullptr);
    static void read(int descriptor, const std::string& path, std::int64_t offset, std::int64_t length,
                     void* destination, std::int64_t depth, const CancellationCheck* check,
                     const Environment& environment);

    // The process-wide queue chunk batches run on ("corvane.v41-io", one worker per CPU): a
    // registry of one, made on first use and kept for the life of the process.
    static ConcurrentQueue& ioQueue();
};

}  // namespace corvane
