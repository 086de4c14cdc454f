// Before a benchmark's uncached reads: flush what was just written and drop every file below a
// folder from the page cache, so that the reads neither wait for write-back nor find the data cached.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace corvane::tools {

inline void flushAndDropPageCache(const std::filesystem::path& folder) {
    ::sync();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

}  // namespace corvane::tools
