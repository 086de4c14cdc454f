// A test seam over pread: while a ReadFaults object is alive, pread calls made by this
// process are recorded and can be interrupted (EINTR) or cut short, so the readers' handling
// of interrupted and partial reads can be exercised on ordinary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::containers_test {

class ReadFaults {
public:
    ReadFaults();
    ~ReadFaults();
    ReadFaults(const ReadFaults&) = delete;
    ReadFaults& operator=(const ReadFaults&) = delete;

    // The next `count` calls fail with EINTR without transferring anything.
    void interruptNext(int count);
    // The next call (after any interruptions) transfers at most `bytes` bytes.
    void shortenNextTo(std::size_t bytes);
    // File offsets of the calls that reached the file, in call order.
    std::vector<std::uint64_t> offsets() const;
    // Number of calls that were interrupted.
    int interruptions() const;
};

}  // namespace corvane::containers_test
