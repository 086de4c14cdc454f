/*
 * Hands mapping requests straight to the kernel and reads the facts about its pages from small
 * text files. Where a file or a line is missing, the number readers give a fallback instead of an
 * error, so an arena can always go on to small pages. The object keeps no record of mappings;
 * whoever maps must unmap with the same address and length.
 */
#include "storage/core/ReadBufferMemory.hpp"

#include <bit>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include <sys/mman.h>

namespace corvane {
namespace {

// A power-of-two byte count read from a one-number sysfs file, or `fallback`.
std::int64_t powerOfTwoFrom(const char* path, std::int64_t fallback) {
    std::ifstream in(path);
    std::int64_t value = 0;
    // 2097152 is taken, 3000000 is not a power of two and gives the fallback, as does a file that
    // cannot be opened.
    return (in >> value) && value > 0 && std::has_single_bit(static_cast<std::uint64_t>(value)) ? value : fallback;
}

// The number after `key` in /proc/meminfo, or nothing.
std::int64_t meminfoValue(std::string_view key, std::int64_t fallback) {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        // The line must go on after the key, and the key must carry its colon to match the whole
        // name.
        if (line.size() <= key.size() || std::string_view(line).substr(0, key.size()) != key) continue;
        // Extraction skips the blanks and stops before the unit: "   2048 kB" gives 2048.
        std::istringstream rest(line.substr(key.size()));
        std::int64_t value = 0;
        if (rest >> value) return value;
    }
    return fallback;
}

}  // namespace

void* ReadBufferMemory::map(std::size_t length, int protection, bool hugeTLB) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (hugeTLB ? MAP_HUGETLB : 0);
    void* address = ::mmap(nullptr, length, protection, flags, -1, 0);
    // MAP_FAILED is not a null pointer, so it is translated for callers that test for null.
    return address == MAP_FAILED ? nullptr : address;
}

int ReadBufferMemory::unmap(void* address, std::size_t length) { return ::munmap(address, length); }

int ReadBufferMemory::protect(void* address, std::size_t length, int protection) {
    return ::mprotect(address, length, protection);
}

int ReadBufferMemory::advise(void* address, std::size_t length, int advice) {
    return ::madvise(address, length, advice);
}

std::int64_t ReadBufferMemory::transparentHugePageBytes() {
    static const std::int64_t bytes =
        powerOfTwoFrom("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", std::int64_t{2} << 20);
    return bytes;
}

std::int64_t ReadBufferMemory::hugeTLBPageBytes() {
    const std::int64_t kib = meminfoValue("Hugepagesize:", 0);
    // 2048 kB gives 2,097,152. Zero tells the arena to leave explicit huge pages alone.
    return kib > 0 && std::has_single_bit(static_cast<std::uint64_t>(kib)) ? kib * 1024 : 0;
}

// The kernel's free count still includes reserved pages: 10 free with 4 reserved leaves 6. Read at
// each call, because other processes change it.
std::int64_t ReadBufferMemory::freeHugeTLBPages() {
    // Free pages that earlier mappings have not reserved yet.
    return meminfoValue("HugePages_Free:", 0) - meminfoValue("HugePages_Rsvd:", 0);
}

std::string ReadBufferMemory::mappingFacts() {
    std::ifstream in("/proc/self/smaps");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::shared_ptr<ReadBufferMemory> ReadBufferMemory::system() {
    static const auto memory = std::make_shared<ReadBufferMemory>();
    return memory;
}

// A kernel that does not know this advice fails the call, and the arena then touches the pages
// itself.
int populateWriteAdvice() {
#ifdef MADV_POPULATE_WRITE
    return MADV_POPULATE_WRITE;
#else
    return 23;
#endif
}

}  // namespace corvane
