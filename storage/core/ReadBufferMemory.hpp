// The kernel calls behind a read buffer arena (mappings, advice and the facts that tell which
// pages back them), as an object, so that tests can stand in for a kernel without huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane {

class ReadBufferMemory {
public:
    virtual ~ReadBufferMemory() = default;

    // mmap of `length` anonymous private bytes with `protection` and MAP_HUGETLB when `hugeTLB`;
    // null with errno set when the kernel refuses.
    virtual void* map(std::size_t length, int protection, bool hugeTLB);
    // munmap, mprotect and madvise: 0 or -1 with errno set.
    virtual int unmap(void* address, std::size_t length);
    virtual int protect(void* address, std::size_t length, int protection);
    virtual int advise(void* address, std::size_t length, int advice);

    // Size of a transparent huge page (hpage_pmd_size; 2 MiB when the kernel does not say).
    virtual std::int64_t transparentHugePageBytes();
    // Size of the default explicit huge page and how many are reserved and free (/proc/meminfo).
    virtual std::int64_t hugeTLBPageBytes();
    virtual std::int64_t freeHugeTLBPages();
    // The text of /proc/self/smaps (empty when it cannot be read).
    virtual std::string mappingFacts();

    // The process's kernel; shared, stateless.
    static std::shared_ptr<ReadBufferMemory> system();
};

// MADV_POPULATE_WRITE (Linux 5.14), spelled out where the C library's headers predate it.
int populateWriteAdvice();

}  // namespace corvane
