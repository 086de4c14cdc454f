// The one way the translated-artifact readers move bytes from a file into memory: a decoded range
// through the file's coded reader, or positional reads (interruptions retried, continued until the
// range is whole; only end of file makes a read short), optionally around the page cache; the
// observer is told the byte count of every read that succeeded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/files/UncachedFile.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"

namespace corvane {

using SuccessfulReadObserver = std::function<void(std::uint64_t bytes)>;

struct ReadRuleFile {
    int descriptor = -1;
    const std::string* path = nullptr;
    CodedRangeReader* codedReader = nullptr;  // coded files
    const UncachedFile* uncached = nullptr;   // plain files read around the page cache
    const SuccessfulReadObserver* observer = nullptr;
};

// Reads `length` bytes at (decoded) `offset`. Throws StorageCoreError: posix "pread" with the
// error number, shortTransfer "pread" when the file ends first; a coded read also the decoder's.
void readByRule(const ReadRuleFile& file, void* destination, std::uint64_t length, std::uint64_t offset);

// The size of the open file. Throws StorageCoreError (posix "fstat").
std::uint64_t fileSizeOf(int descriptor, const std::string& path);

}  // namespace corvane
