// Reads a file once, in file order, through a caller's window buffer: every byte read is
// added to the transport hash, reported to the progress callback and shown to an optional
// observer (the padding scan). A short read names the range being read (the header region
// or a group span), how much of it was asked for and how much arrived.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "storage/hashing/SHA256.hpp"

namespace corvane {

class StoredStream {
public:
    using Observer = std::function<void(std::uint64_t fileOffset, const std::uint8_t* bytes, std::uint64_t count)>;

    StoredStream(int fileDescriptor, std::string path, SHA256::Hasher& transport,
                 const std::function<void(std::uint64_t)>& progress, const std::function<bool()>& isCancelled,
                 std::uint8_t* window, std::uint64_t windowBytes);

    std::uint64_t position() const noexcept { return position_; }
    std::uint8_t* window() const noexcept { return window_; }
    std::uint64_t windowBytes() const noexcept { return windowBytes_; }

    // The range that the following reads belong to. `checkCancellation` makes every later read
    // ask the cancellation check first.
    void beginRange(std::uint64_t start, std::uint64_t length, bool checkCancellation);
    void setObserver(Observer observer) { observer_ = std::move(observer); }

    // Reads the next `count` bytes of the file to `destination` (count at most the window).
    void readNext(std::uint8_t* destination, std::uint64_t count);
    // Reads and hashes everything up to `offset`, a window at a time.
    void advanceTo(std::uint64_t offset);
    // Reads `count` bytes at an offset already passed, without hashing them again.
    void reread(std::uint8_t* destination, std::uint64_t count, std::uint64_t offset) const;

private:
    int fd_;
    std::string path_;
    SHA256::Hasher& transport_;
    const std::function<void(std::uint64_t)>& progress_;
    const std::function<bool()>& isCancelled_;
    std::uint8_t* window_;
    std::uint64_t windowBytes_;
    std::uint64_t position_ = 0;
    std::uint64_t rangeStart_ = 0;
    std::uint64_t rangeLength_ = 0;
    bool checkCancellation_ = false;
    Observer observer_;
};

}  // namespace corvane
