#include "deepseek-v41/artifact/DeepSeekV41ConcurrentRead.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "platform/concurrency/ConcurrentQueue.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

namespace {

// Fills one chunk: interrupted reads are repeated, a read of 0 bytes is a short transfer.
void readChunk(const DeepSeekV41ConcurrentRead::Environment& environment, int descriptor, const std::string& path,
               std::int64_t offset, std::int64_t length, std::int64_t chunk, std::int64_t index,
               std::byte* destination) {
    const std::int64_t chunkOffset = index * chunk;
    const std::int64_t chunkLength = std::min(length - chunkOffset, chunk);
    if (chunkLength < 1) return;
    std::int64_t done = 0;
    while (done < chunkLength) {
        const std::int64_t fileOffset = offset + chunkOffset + done;
        const ssize_t got =
            environment.positionalRead(descriptor, destination + chunkOffset + done,
                                       static_cast<std::size_t>(chunkLength - done), static_cast<off_t>(fileOffset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw StorageCoreError::posix("pread", path, errno);
        }
        if (got == 0) {
            throw StorageCoreError::shortTransfer("pread", path, static_cast<std::uint64_t>(fileOffset),
                                                  chunkLength - done, 0);
        }
        done += got;
    }
}

}  // namespace

std::int64_t DeepSeekV41ConcurrentRead::chunkBytes(std::int64_t length, std::int64_t depth) {
    return chunkBytes(length, depth, systemPageSize());
}

std::int64_t DeepSeekV41ConcurrentRead::chunkBytes(std::int64_t length, std::int64_t depth, std::int64_t pageSize) {
    if (depth < 2) return largestChunk;
    const std::int64_t page = std::max<std::int64_t>(pageSize, 1);
    const std::int64_t positive = std::max<std::int64_t>(length, 0);
    // ceil(length / depth), then up to whole pages; both stay far below the 64-bit range once
    // clamped, and a share above the largest chunk is clamped before rounding can overflow.
    std::int64_t share = positive / depth + (positive % depth != 0 ? 1 : 0);
    if (share > largestChunk) return largestChunk;
    share = (share + page - 1) / page * page;
    if (share <= smallestChunk) return smallestChunk;
    return std::min(share, largestChunk);
}

ConcurrentQueue& DeepSeekV41ConcurrentRead::ioQueue() {
    static ConcurrentQueue queue("corvane.v41-io", QoSClass::userInitiated);
    return queue;
}

void DeepSeekV41ConcurrentRead::read(int descriptor, const std::string& path, std::int64_t offset, std::int64_t length,
                                     void* destination, std::int64_t depth, const CancellationCheck* check) {
    read(descriptor, path, offset, length, destination, depth, check, Environment{});
}

void DeepSeekV41ConcurrentRead::read(int descriptor, const std::string& path, std::int64_t offset, std::int64_t length,
                                     void* destination, std::int64_t depth, const CancellationCheck* check,
                                     const Environment& given) {
    Environment environment = given;
    if (!environment.positionalRead) environment.positionalRead = ::pread;
    if (environment.pageSize < 1) environment.pageSize = systemPageSize();
    if (environment.queue == nullptr) environment.queue = &ioQueue();

    const std::int64_t chunk = chunkBytes(length, depth, environment.pageSize);
    const std::int64_t chunks = length < 1 ? 0 : length / chunk + (length % chunk != 0 ? 1 : 0);
    const std::int64_t workers = std::max<std::int64_t>(1, depth);
    auto* bytes = static_cast<std::byte*>(destination);
    std::int64_t start = 0;
    while (true) {
        if (check != nullptr && *check) (*check)();
        if (start >= chunks) return;
        const std::int64_t batch = std::min(chunks - start, workers);
        if (batch == 1) {
            readChunk(environment, descriptor, path, offset, length, chunk, start, bytes);
        } else {
            Failure failure;
            environment.queue->concurrentPerform(static_cast<std::size_t>(batch), [&](std::size_t i) {
                try {
                    readChunk(environment, descriptor, path, offset, length, chunk,
                              start + static_cast<std::int64_t>(i), bytes);
                } catch (...) {
                    const std::lock_guard<std::mutex> held(failure.lock);
                    if (!failure.error) failure.error = std::current_exception();
                }
            });
            std::exception_ptr error;
            {
                const std::lock_guard<std::mutex> held(failure.lock);
                error = failure.error;
            }
            if (error) std::rethrow_exception(error);
        }
        start += batch;
    }
}

}  // namespace corvane
