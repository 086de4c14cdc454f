/*
 * Maps the memory for all slots in the constructor and faults it in before the first read. The
 * size is computed first, then explicit huge pages are tried, then an aligned reservation with
 * advice for transparent ones, and last the pages are populated. Base, stride and reservation stay
 * fixed from then on, so finding a slot is plain arithmetic. The pages report measures the
 * kernel's figures anew at each call and explains a shortfall with the refusal noted during
 * construction, if there was one.
 */
#include "storage/core/ReadBufferArena.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/mman.h>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/HugePageResidency.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

// The largest power of two a signed 64-bit number holds; it bounds the alignment and the mapped
// size alike.
constexpr std::int64_t largestAlignment = std::int64_t{1} << 62;

// 5,000 with a unit of 4,096 gives 8,192; a value already on a multiple stays as it is.
std::uintptr_t alignUp(std::uintptr_t value, std::uintptr_t unit) { return (value + unit - 1) / unit * unit; }

std::string errorText(int error) { return std::string(std::strerror(error)); }

}  // namespace

std::int64_t transparentHugePageBytes() { return ReadBufferMemory::system()->transparentHugePageBytes(); }

void to_json(nlohmann::json& json, const ReadBufferPages& pages) {
    json = nlohmann::json{{"backing", pages.backing},
                          {"mappedBytes", pages.mappedBytes},
                          {"hugePageBytes", pages.hugePageBytes},
                          {"hugePageShare", pages.hugePageShare},
                          {"populatedBy", pages.populatedBy}};
    if (pages.fallbackReason) json["fallbackReason"] = *pages.fallbackReason;
}

ReadBufferArena::ReadBufferArena(std::int64_t slotCount, std::int64_t slotBytes, std::int64_t alignment,
                                 std::shared_ptr<ReadBufferMemory> memory)
    : memory_(memory ? std::move(memory) : ReadBufferMemory::system()), slotCount_(slotCount) {
    if (slotCount < 1 || slotBytes < 1) {
        throw StorageCoreError::invalidArgument("read buffer arena needs at least one slot of at least 1 byte, got " +
                                                std::to_string(slotCount) + " x " + std::to_string(slotBytes));
    }
    // Only the upper end is checked: a small alignment is raised to at least the page size in
    // mapSlots.
    if (alignment > largestAlignment) {
        throw StorageCoreError::invalidArgument("read buffer arena alignment " + std::to_string(alignment) +
                                                " exceeds 2^62");
    }
    mapSlots(slotBytes, alignment);
}

ReadBufferArena::~ReadBufferArena() {
    // Releases the whole reservation, guard pages and alignment room included, which can start
    // before the first slot.
    if (reservation_ != nullptr) memory_->unmap(reservation_, reservationBytes_);
}

// With 4 KiB pages and 2 MiB huge pages, 64 slots of 100,000 bytes at alignment 4,096 take 102,400
// each, 6,553,600 together, raised to 8,388,608. Three slots of 5,000 take 24,576, below the
// threshold of 262,144, and stay at that.
std::optional<std::int64_t> ReadBufferArena::mappedBytesOf(std::int64_t slotCount, std::int64_t slotBytes,
                                                           std::int64_t alignment, std::int64_t hugePageBytes) {
    if (slotCount < 1 || slotBytes < 1 || alignment > largestAlignment) return std::nullopt;
    const std::int64_t slotAlignment = std::max(AlignedBuffer::effectiveAlignment(alignment), systemPageSize());
    // A size of zero or less counts as 1, so the rounding below has a valid unit and changes
    // nothing.
    const std::int64_t huge = std::max<std::int64_t>(hugePageBytes, 1);
    const auto total = checkedMultiply(roundUp(slotBytes, slotAlignment), slotCount);
    if (!total) return std::nullopt;
    // Slots that fill less than the fraction keep small pages: their total is whole pages already.
    const auto mapped = *total >= huge / smallestHugeFraction ? roundUp(*total, huge) : total;
    if (!mapped || *mapped > largestAlignment) return std::nullopt;
    return mapped;
}

void ReadBufferArena::mapSlots(std::int64_t slotBytes, std::int64_t alignment) {
    const std::int64_t page = systemPageSize();
    const std::int64_t slotAlignment = std::max(AlignedBuffer::effectiveAlignment(alignment), page);
    const std::int64_t huge = memory_->transparentHugePageBytes();
    const auto stride = roundUp(slotBytes, slotAlignment);
    // Uses the same calculation callers can ask for beforehand, so their estimate and the real
    // mapping agree when given the same huge page size.
    const auto mapped = mappedBytesOf(slotCount_, slotBytes, alignment, huge);
    if (!stride || !mapped) {
        throw StorageCoreError::invalidArgument("read buffer arena of " + std::to_string(slotCount_) + " x " +
                                                std::to_string(slotBytes) + " bytes cannot be addressed");
    }
    stride_ = *stride;
    mappedBytes_ = *mapped;
    // The product cannot overflow here, since mappedBytesOf has already checked it.
    wantsHugePages_ = *stride * slotCount_ >= huge / smallestHugeFraction;
    if (!wantsHugePages_) {
        refusal_ = "the slots fill less than 1/" + std::to_string(smallestHugeFraction) + " of a huge page";
    }
    // A failed explicit attempt leaves the members untouched, so mapAdvised starts from a clean
    // state.
    if (!(wantsHugePages_ && mapHugeTLB(slotAlignment))) mapAdvised(wantsHugePages_, slotAlignment);
    populate();
}

bool ReadBufferArena::mapHugeTLB(std::int64_t slotAlignment) {
    // The mapping starts on an explicit huge page, so it keeps any alignment up to one.
    const std::int64_t pageBytes = memory_->hugeTLBPageBytes();
    // An explicit mapping must be whole huge pages: 8 MiB fits pages of 2 MiB but not one of 1
    // GiB, which falls through to transparent pages.
    if (pageBytes <= 0 || mappedBytes_ % pageBytes != 0 || slotAlignment > pageBytes) return false;
    if (memory_->freeHugeTLBPages() < mappedBytes_ / pageBytes) return false;
    void* mapping = memory_->map(static_cast<std::size_t>(mappedBytes_), PROT_READ | PROT_WRITE, true);
    if (mapping == nullptr) return false;  // reserved by someone else meanwhile: transparent pages then
    reservation_ = mapping;
    reservationBytes_ = static_cast<std::size_t>(mappedBytes_);
    base_ = static_cast<std::byte*>(mapping);
    hugeTLB_ = true;
    return true;
}

void ReadBufferArena::mapAdvised(bool wantsHugePages, std::int64_t slotAlignment) {
    // An inaccessible reservation with room to align the slots and one guard page on each side,
    // so that the slots' mapping never merges with a neighbour and the kernel's figures for it
    // are the arena's alone.
    const std::int64_t page = systemPageSize();
    // Starting on a huge page boundary lets the slots' range divide into whole huge pages; a range
    // that began between boundaries would have ends that no huge page can cover.
    const std::int64_t baseAlignment =
        std::max(slotAlignment, wantsHugePages ? memory_->transparentHugePageBytes() : page);
    // For 8 MiB of slots, a base alignment of 2 MiB and 4 KiB pages this reserves 10 MiB + 8 KiB.
    // Aligning moves the start by less than 2 MiB beyond the first guard page, so at least one
    // page is left after the slots.
    const auto reservation = checkedAdd(checkedAdd(mappedBytes_, baseAlignment), 2 * page);
    if (!reservation) {
        throw StorageCoreError::invalidArgument("read buffer arena of " + std::to_string(mappedBytes_) +
                                                " bytes cannot be addressed");
    }
    // Everything starts inaccessible; only the slots' range is opened below, and what surrounds it
    // stays closed.
    void* mapping = memory_->map(static_cast<std::size_t>(*reservation), PROT_NONE, false);
    if (mapping == nullptr) {
        throw StorageCoreError::posix("mmap(" + std::to_string(*reservation) + " bytes)", "", errno);
    }
    reservation_ = mapping;
    reservationBytes_ = static_cast<std::size_t>(*reservation);
    const std::uintptr_t begin = alignUp(reinterpret_cast<std::uintptr_t>(mapping) + static_cast<std::uintptr_t>(page),
                                         static_cast<std::uintptr_t>(baseAlignment));
    base_ = reinterpret_cast<std::byte*>(begin);
    if (memory_->protect(base_, static_cast<std::size_t>(mappedBytes_), PROT_READ | PROT_WRITE) != 0) {
        // Saved first because unmapping may overwrite errno. The release has to happen here, as
        // the destructor does not run for an object whose constructor throws.
        const int error = errno;
        memory_->unmap(reservation_, reservationBytes_);
        reservation_ = nullptr;
        throw StorageCoreError::posix("mprotect(" + std::to_string(mappedBytes_) + " bytes)", "", error);
    }
    // Advice before the first touch: pages faulted in before it stay small.
    if (wantsHugePages && memory_->advise(base_, static_cast<std::size_t>(mappedBytes_), MADV_HUGEPAGE) != 0) {
        refusal_ = "the kernel refused MADV_HUGEPAGE: " + errorText(errno);
    }
}

void ReadBufferArena::populate() {
    if (memory_->advise(base_, static_cast<std::size_t>(mappedBytes_), populateWriteAdvice()) == 0) {
        populatedBy_ = "MADV_POPULATE_WRITE";
        return;
    }
    // Kernels before 5.14: one write per page faults the range in (a huge page at its first).
    const std::int64_t page = systemPageSize();
    // The volatile write keeps the compiler from dropping the loop. Zero changes nothing, since
    // fresh anonymous memory already reads as zero.
    for (std::int64_t offset = 0; offset < mappedBytes_; offset += page) {
        *static_cast<volatile std::byte*>(base_ + offset) = std::byte{0};
    }
    populatedBy_ = "touched";
}

ReadBufferPages ReadBufferArena::pages() const {
    ReadBufferPages pages;
    pages.mappedBytes = mappedBytes_;
    const auto begin = reinterpret_cast<std::uintptr_t>(base_);
    // The cap keeps the share at 1 or below, even if the summed figures exceed the slots' size or
    // were pinned at INT64_MAX.
    pages.hugePageBytes =
        std::min(hugePageBytesWithin(memory_->mappingFacts(), begin, begin + static_cast<std::uintptr_t>(mappedBytes_)),
                 mappedBytes_);
    // Never a division by zero: the constructor insists on at least one slot of at least 1 byte.
    pages.hugePageShare = static_cast<double>(pages.hugePageBytes) / static_cast<double>(mappedBytes_);
    pages.backing = hugeTLB_ ? "hugetlb" : pages.hugePageBytes > 0 ? "transparent huge pages" : "small pages";
    pages.populatedBy = populatedBy_;
    // A refusal noted at construction takes precedence; without one the report tells no huge pages
    // from too few, such as 2,097,152 of 8,388,608 bytes.
    if (pages.hugePageBytes < mappedBytes_) {
        if (refusal_) {
            pages.fallbackReason = *refusal_;
        } else if (pages.hugePageBytes == 0) {
            pages.fallbackReason =
                "the kernel gave no huge page (transparent huge pages disabled, or memory too fragmented)";
        } else {
            pages.fallbackReason = "the kernel backed " + std::to_string(pages.hugePageBytes) + " of " +
                                   std::to_string(mappedBytes_) + " bytes with huge pages";
        }
    }
    return pages;
}

}  // namespace corvane
