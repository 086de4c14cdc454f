// Memory for reads that bypass the page cache: equal, aligned slots carved from one mapping that
// is backed by huge pages where the kernel has them (explicit ones when some are reserved, else
// transparent ones asked for before the first touch), so that a large direct read lands in few
// physical segments; on virtualised disks reads into small pages cost several times more. The
// mapping is faulted in once when built, and the arena reports which pages really back it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/ReadBufferMemory.hpp"

namespace corvane {

// Size of a transparent huge page (2 MiB on x86-64 and on 4 KiB-page arm64), read once.
std::int64_t transparentHugePageBytes();

// What backs an arena's slots, as measured from the kernel's own accounting of the mapping.
struct ReadBufferPages {
    // "hugetlb" (explicit huge pages), "transparent huge pages" or "small pages".
    std::string backing;
    // Bytes mapped for the slots (slots x stride, rounded up to whole huge pages when huge pages
    // were asked for) and the bytes of them that huge pages back.
    std::int64_t mappedBytes = 0;
    std::int64_t hugePageBytes = 0;
    double hugePageShare = 0;  // hugePageBytes / mappedBytes
    // How the mapping was faulted in: "MADV_POPULATE_WRITE", "MAP_HUGETLB" or "touched".
    std::string populatedBy;
    // Why huge pages back less than the whole mapping; absent when they back all of it.
    std::optional<std::string> fallbackReason;

    friend bool operator==(const ReadBufferPages&, const ReadBufferPages&) = default;
};

// Member names as keys; fallbackReason left out when absent.
void to_json(nlohmann::json& json, const ReadBufferPages& pages);

class ReadBufferArena {
public:
    // Arenas with fewer slot bytes than this fraction of a huge page keep small pages: rounding
    // them up to a whole huge page would cost more memory than the pages save.
    static constexpr std::int64_t smallestHugeFraction = 8;

    // The bytes an arena of `slotCount` slots of `slotBytes` (each on a multiple of `alignment`, at
    // least the page size) maps and holds resident from its start, with huge pages of
    // `hugePageBytes`: the slots, raised to whole huge pages unless they fill less than the fraction
    // above. None for counts below 1 or a size that cannot be addressed.
    static std::optional<std::int64_t> mappedBytesOf(std::int64_t slotCount, std::int64_t slotBytes,
                                                     std::int64_t alignment, std::int64_t hugePageBytes);

    // `slotCount` slots of `slotBytes` each, every slot starting on a multiple of `alignment`
    // (raised to the page size). Throws StorageCoreError: invalidArgument for counts below 1 or a
    // size that overflows, posix when no mapping can be made.
    ReadBufferArena(std::int64_t slotCount, std::int64_t slotBytes, std::int64_t alignment = systemPageSize(),
                    std::shared_ptr<ReadBufferMemory> memory = ReadBufferMemory::system());
    ~ReadBufferArena();

    ReadBufferArena(const ReadBufferArena&) = delete;
    ReadBufferArena& operator=(const ReadBufferArena&) = delete;

    std::byte* slot(std::int64_t index) const noexcept { return base_ + index * stride_; }
    std::byte* base() const noexcept { return base_; }
    std::int64_t slotCount() const noexcept { return slotCount_; }
    std::int64_t slotStride() const noexcept { return stride_; }
    std::int64_t mappedBytes() const noexcept { return mappedBytes_; }

    // The backing as the kernel reports it now (it reads /proc/self/smaps).
    ReadBufferPages pages() const;

private:
    void mapSlots(std::int64_t slotBytes, std::int64_t alignment);
    bool mapHugeTLB(std::int64_t slotAlignment);
    void mapAdvised(bool wantsHugePages, std::int64_t slotAlignment);
    void populate();

    std::shared_ptr<ReadBufferMemory> memory_;
    std::int64_t slotCount_ = 0;
    std::int64_t stride_ = 0;
    std::int64_t mappedBytes_ = 0;
    std::byte* base_ = nullptr;
    // The whole reservation the slots were carved from (the slots' mapping itself for hugetlb).
    void* reservation_ = nullptr;
    std::size_t reservationBytes_ = 0;
    bool hugeTLB_ = false;
    bool wantsHugePages_ = false;
    std::string populatedBy_;
    std::optional<std::string> refusal_;  // why huge pages were not asked for or were refused
};

}  // namespace corvane
