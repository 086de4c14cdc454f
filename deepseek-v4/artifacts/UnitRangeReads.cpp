#include "deepseek-v4/artifacts/UnitRangeReads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "deepseek-v4/operators/OperatorSupport.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::deepseek_v4 {

namespace {

[[noreturn]] void refuse(std::string message) { throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)}); }

}  // namespace

void readRange(int descriptor, const std::string& path, std::int64_t offset, std::int64_t length,
               std::uint8_t* destination, const std::function<void()>& checkCancellation,
               const RangeReadContext& context) {
    const deepseekV4::ExclusiveCharge charge(context.phaseAccounting,
                                             DeepSeekV4PhaseAccounting::Phase::deterministicRead);
    if (length < 1 || offset < 0) {
        refuse(path + " has an unrepresentable read range");
    }
    std::optional<UncachedFile> uncached;
    if (context.uncached) {
        uncached.emplace(UncachedFile::overDescriptor(descriptor, path));
    }
    std::int64_t done = 0;
    while (done < length) {
        checkCancellation();
        if (offset > std::numeric_limits<off_t>::max() - done) {
            refuse(path + " read offset overflows off_t");
        }
        const std::int64_t position = offset + done;
        const std::int64_t count = std::min(length - done, rangeReadChunkBytes);
        ssize_t got = 0;
        int error = 0;
        if (uncached) {
            // An aligned start takes the direct route for its whole aligned blocks; the unaligned
            // tail is the next chunk, which goes through the cache and is dropped from it.
            std::size_t request = static_cast<std::size_t>(count);
            const DirectIOAlignment alignment = uncached->alignment();
            if (uncached->hasDirectTwin() && alignment.supported() &&
                static_cast<std::uint64_t>(count) > alignment.offset &&
                static_cast<std::uint64_t>(position) % alignment.offset == 0 &&
                reinterpret_cast<std::uintptr_t>(destination + done) % alignment.memory == 0) {
                request =
                    static_cast<std::size_t>(static_cast<std::uint64_t>(count) / alignment.offset * alignment.offset);
            }
            const UncachedTransfer transfer =
                uncached->read(destination + done, request, static_cast<std::uint64_t>(position));
            got = static_cast<ssize_t>(transfer.transfer.bytes);
            error = transfer.transfer.errorNumber;
            if (error != 0 && got > 0) {
                error = 0;  // bytes arrived before the failure: book them, the next chunk reports it
            }
            if (error != 0) {
                got = -1;
            }
        } else {
            got = ::pread(descriptor, destination + done, static_cast<std::size_t>(count), position);
            error = got < 0 ? errno : 0;
        }
        if (got < 0) {
            if (error == EINTR) {
                continue;
            }
            throw StorageCoreError::posix("pread", path, error);
        }
        if (got == 0) {
            throw StorageCoreError::shortTransfer("pread", path, static_cast<std::uint64_t>(position), count, 0);
        }
        done += got;
        if (context.readAccounting != nullptr) {
            context.readAccounting->recordDeterministicRead(static_cast<std::uint64_t>(got));
        }
    }
    checkCancellation();
}

std::uint64_t descriptorLength(int descriptor, const std::string& path) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        throw StorageCoreError::posix("fstat", path, errno);
    }
    if (status.st_size < 0) {
        refuse(path + " has a negative file length");
    }
    return static_cast<std::uint64_t>(status.st_size);
}

HostBuffer pageAlignedBuffer(std::uint64_t bytes) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto alignment = static_cast<std::size_t>(page > 0 ? page : 4096);
    if (bytes > std::numeric_limits<std::size_t>::max() - alignment) {
        throw std::bad_alloc();
    }
    void* memory = nullptr;
    const std::size_t size = bytes == 0 ? 1 : static_cast<std::size_t>(bytes);
    if (::posix_memalign(&memory, alignment, size) != 0) {
        throw std::bad_alloc();
    }
    std::memset(memory, 0, size);
    return HostBuffer(static_cast<std::uint8_t*>(memory));
}

}  // namespace corvane::deepseek_v4
