// How many bytes of an address range the kernel backs with huge pages, read from the text of
// /proc/self/smaps: the proof that a read buffer got the pages it asked for.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

// The AnonHugePages, ShmemPmdMapped, Shared_Hugetlb and Private_Hugetlb figures summed over the
// mappings of `smaps` that lie wholly inside [begin, end); mappings reaching outside belong to
// someone else and are not counted.
std::int64_t hugePageBytesWithin(std::string_view smaps, std::uintptr_t begin, std::uintptr_t end);

}  // namespace corvane
