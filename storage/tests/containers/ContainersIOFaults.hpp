// A test seam over pread and pwrite: while an IOFaults object is alive, the positional calls
// this process makes are recorded and can be interrupted (EINTR), cut short or failed, so the
// containers' handling of interrupted, partial and failed transfers can be exercised on
// ordinary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::containers_test {

struct RecordedWrite {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool operator==(const RecordedWrite&) const = default;
};

class IOFaults {
public:
    IOFaults();
    ~IOFaults();
    IOFaults(const IOFaults&) = delete;
    IOFaults& operator=(const IOFaults&) = delete;

    // The next `count` reads fail with EINTR without transferring anything.
    void interruptNext(int count);
    // The next read (after any interruptions) transfers at most `bytes` bytes.
    void shortenNextTo(std::size_t bytes);
    // File offsets of the reads that reached the file, in call order.
    std::vector<std::uint64_t> offsets() const;
    // Number of reads that were interrupted.
    int interruptions() const;

    // The next `count` writes fail with EINTR without transferring anything.
    void interruptNextWrites(int count);
    // Write number `index` (counting from 0 while this object lives) returns `result`
    // without writing: 0 for no progress, or -1 with `errorNumber`.
    void failWrite(std::size_t index, int result, int errorNumber = 0);
    // The writes that reached the file, in call order.
    std::vector<RecordedWrite> writes() const;
};

}  // namespace corvane::containers_test
