// Test support for the read pipeline: temporary files with a recomputable byte pattern and a
// decoded-range source whose reads can be held, failed or counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files/PositionalIO.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/pipeline/DecodedRangeSource.hpp"

namespace corvane::testing {

// Byte `offset` of every test file.
inline std::byte patternByte(std::uint64_t offset) {
    std::uint64_t z = offset * 0x9E3779B97F4A7C15ULL;
    z ^= z >> 29;
    return static_cast<std::byte>(z & 0xFF);
}

inline bool matchesPattern(const std::byte* data, std::size_t length, std::uint64_t offset) {
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] != patternByte(offset + i)) return false;
    }
    return true;
}

// Writes `size` pattern bytes to a new file "<folder>/<name>" and returns its path.
inline std::string writePatternFile(const TemporaryFolder& folder, const std::string& name, std::uint64_t size) {
    std::string file = folder.file(name);
    std::vector<std::byte> bytes(size);
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = patternByte(i);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + file);
    const PositionalTransfer written = pwriteFull(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (written.bytes != size) throw std::runtime_error("cannot write " + file);
    return file;
}

// Decoded content = the pattern over `decodedBytes`; each read "stores" half its length. A test
// may hold reads at a gate or make them throw.
class PatternDecodedSource final : public DecodedRangeSource {
public:
    PatternDecodedSource(std::uint64_t decodedBytes, std::uint64_t storedBytes)
        : decoded_(decodedBytes), stored_(storedBytes) {}

    std::uint64_t decodedBytes() const override { return decoded_; }
    std::uint64_t storedBytes() const override { return stored_; }

    std::uint64_t readDecodedRange(std::int32_t fileDescriptor, std::uint64_t offset, std::int64_t length,
                                   std::byte* destination) override {
        lastDescriptor.store(fileDescriptor);
        {
            std::unique_lock lock(mutex_);
            ++waitingAtGate_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return gateOpen_; });
            --waitingAtGate_;
        }
        calls.fetch_add(1);
        if (failure) failure();
        for (std::int64_t i = 0; i < length; ++i) destination[i] = patternByte(offset + static_cast<std::uint64_t>(i));
        return static_cast<std::uint64_t>(length) / 2;
    }

    void closeGate() {
        std::lock_guard lock(mutex_);
        gateOpen_ = false;
    }
    void openGate() {
        std::lock_guard lock(mutex_);
        gateOpen_ = true;
        changed_.notify_all();
    }
    void waitForReadsAtGate(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waitingAtGate_ >= count; });
    }

    std::function<void()> failure;  // called in every read when set (set before reads start)
    std::atomic<int> calls{0};
    std::atomic<int> lastDescriptor{-1};

private:
    const std::uint64_t decoded_;
    const std::uint64_t stored_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool gateOpen_ = true;
    int waitingAtGate_ = 0;
};

}  // namespace corvane::testing
