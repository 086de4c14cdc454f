/*
 * Checks how a read buffer arena lays out its slots, which kind of pages it obtains and how it
 * reports the result. The first tests run on the real kernel and assert only relations that hold
 * whatever it grants. The table-driven tests pass in a ScriptedKernel, which refuses chosen
 * facilities, logs the calls it receives and makes up the smaps text from which huge-page backing
 * is judged. Each row then fixes both the reported outcome and the exact order of calls. The final
 * test feeds fixed smaps text straight to the parser.
 */
#include "storage/core/ReadBufferArena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "storage/core/HugePageResidency.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

TEST(ReadBufferArenaTest, SlotsAreAlignedDisjointAndWritable) {
    struct Case {
        std::int64_t slots, bytes, alignment, expectedStride;
    };
    const std::int64_t page = systemPageSize();
    // The stride is the slot size rounded up to the alignment, which is itself at least one page.
    // With 4096-byte pages, 65537 bytes round up to 69632, which is 65536 plus one page.
    const Case cases[] = {
        {1, 1, 1, page},          // raised to the page size
        {8, 65536, page, 65536},  // exact multiples stay as they are
        {3, 65536 + 1, page, 65536 + page},
        {2, 1 << 20, 1 << 20, 1 << 20},  // a larger alignment is kept
    };
    const auto huge = static_cast<std::uintptr_t>(transparentHugePageBytes());
    for (const Case& c : cases) {
        ReadBufferArena arena(c.slots, c.bytes, c.alignment);
        EXPECT_EQ(arena.slotStride(), c.expectedStride) << c.slots << " x " << c.bytes;
        EXPECT_EQ(arena.slotCount(), c.slots);
        // An arena large enough for huge pages starts on one, so every slot keeps the stride's
        // alignment; a small one starts on a page.
        const bool wantsHugePages =
            c.slots * c.expectedStride >= transparentHugePageBytes() / ReadBufferArena::smallestHugeFraction;
        // With 2 MiB huge pages and a fraction of 8 the threshold is 262144 bytes. Eight slots of
        // 65536 reach it with 524288, while three of 69632 total 208896 and are held only to page
        // alignment.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arena.slot(0)) % (wantsHugePages ? huge : page), 0u);
        if (wantsHugePages) {
            EXPECT_EQ(arena.mappedBytes() % transparentHugePageBytes(), 0);
        }
        // All slots are filled before any is checked, each with its own value. If two overlapped,
        // the later fill would overwrite the first or last byte of the earlier one.
        for (std::int64_t i = 0; i < c.slots; ++i)
            std::memset(arena.slot(i), static_cast<int>(i + 1), static_cast<std::size_t>(c.bytes));
        for (std::int64_t i = 0; i < c.slots; ++i) {
            EXPECT_EQ(static_cast<int>(arena.slot(i)[0]), i + 1);
            EXPECT_EQ(static_cast<int>(arena.slot(i)[c.bytes - 1]), i + 1);
        }
    }
}

TEST(ReadBufferArenaTest, RefusesEmptyAndUnaddressableArenas) {
    // Half the maximum still fits in 64 bits, but four such slots do not, so the refusal has to
    // come from a check on the product as well as on each argument.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    const std::pair<std::int64_t, std::int64_t> refused[] = {
        {0, 4096}, {4, 0}, {-1, 4096}, {4, huge}, {std::numeric_limits<std::int64_t>::max(), 4096}};
    for (const auto& [slots, bytes] : refused) {
        try {
            ReadBufferArena arena(slots, bytes);
            // Reached only when the constructor did not throw. ADD_FAILURE records the failure and
            // lets the remaining pairs run.
            ADD_FAILURE() << slots << " x " << bytes << " was accepted";
        } catch (const StorageCoreError& error) {
            EXPECT_TRUE(std::holds_alternative<StorageCoreError::InvalidArgument>(error.errorCase()))
                << slots << " x " << bytes << ": " << error.what();
        }
    }
}

TEST(ReadBufferArenaTest, HugePageSizeIsAPowerOfTwo) {
    const auto bytes = static_cast<std::uint64_t>(transparentHugePageBytes());
    EXPECT_GE(bytes, 4096u);
    // A power of two has a single bit set, so clearing it with bytes - 1 leaves zero: 4096 & 4095
    // is 0.
    EXPECT_EQ(bytes & (bytes - 1), 0u);
}

// On this machine's kernel, whatever it grants: the report agrees with itself and with the
// kernel's own figures, and says why when huge pages back less than the whole mapping.
TEST(ReadBufferArenaTest, ReportsTheKernelsOwnFigures) {
    ReadBufferArena arena(4, 1 << 20);
    const ReadBufferPages pages = arena.pages();
    EXPECT_EQ(pages.mappedBytes, arena.mappedBytes());
    EXPECT_GE(pages.mappedBytes, 4 << 20);
    EXPECT_GE(pages.hugePageBytes, 0);
    EXPECT_LE(pages.hugePageBytes, pages.mappedBytes);
    EXPECT_DOUBLE_EQ(pages.hugePageShare,
                     static_cast<double>(pages.hugePageBytes) / static_cast<double>(pages.mappedBytes));
    // A reason is present exactly when some of the mapping is not on huge pages, so full backing
    // must come without one.
    EXPECT_EQ(pages.fallbackReason.has_value(), pages.hugePageBytes < pages.mappedBytes);
    // Reserved pages are left out here because the small-pages label is tied to a zero huge-page
    // count only for the other kinds of backing.
    if (pages.backing != "hugetlb") {
        EXPECT_EQ(pages.backing == "small pages", pages.hugePageBytes == 0);
    }
    EXPECT_TRUE(pages.populatedBy == "MADV_POPULATE_WRITE" || pages.populatedBy == "touched") << pages.populatedBy;
    const nlohmann::json json = pages;
    // The JSON key follows the optional: it is left out when there is no reason, not written as
    // null.
    EXPECT_EQ(json.contains("fallbackReason"), pages.fallbackReason.has_value());
    EXPECT_EQ(json.at("mappedBytes"), pages.mappedBytes);
}

// A kernel with the huge-page facilities switched on or off one by one. Mappings are real (small
// pages); the smaps text reports for the slots' mapping whatever the case says the kernel granted.
class ScriptedKernel : public ReadBufferMemory {
public:
    // These switches must be set before the arena is constructed, since that is when the arena
    // asks for its pages.
    std::int64_t reservedHugeTLBPages = 0;
    bool grantsHugeTLBMapping = true;
    bool acceptsHugePageAdvice = true;
    bool acceptsPopulate = true;
    bool backsWithHugePages = true;  // what smaps says of the slots' mapping
    std::vector<std::string> calls;

    // The attempt is logged before it is granted or refused, so refused calls show up in the
    // expected lists too. A granted huge mapping is really made of ordinary pages, which lets the
    // test run on a machine with none reserved.
    void* map(std::size_t length, int protection, bool hugeTLB) override {
        calls.push_back(hugeTLB ? "map hugetlb" : "map");
        if (hugeTLB && !grantsHugeTLBMapping) {
            // Callers read errno after a null result, so the double sets it as a failing system
            // call would.
            errno = ENOMEM;
            return nullptr;
        }
        void* address = ReadBufferMemory::map(length, protection, false);
        // A huge mapping holds the slots directly. An ordinary one is narrowed by a later protect
        // call, so its range is recorded there instead.
        if (hugeTLB) {
            slots = address;
            slotBytes = length;
            slotsAreHugeTLB = true;
        }
        return address;
    }
    // The protected range is taken as the slots' mapping, and mappingFacts later reports exactly
    // this range.
    int protect(void* address, std::size_t length, int protection) override {
        calls.push_back("protect");
        slots = address;
        slotBytes = length;
        return ReadBufferMemory::protect(address, length, protection);
    }
    int advise(void* address, std::size_t length, int advice) override {
        // Answered without asking the real kernel, so the machine's own transparent huge page
        // setting cannot change the outcome.
        if (advice == MADV_HUGEPAGE) {
            calls.push_back("advise huge pages");
            // The comma expression sets errno first and then returns -1.
            if (!acceptsHugePageAdvice) return errno = EINVAL, -1;
            return 0;
        }
        // Only a refusal is scripted. When accepted, the request falls through to the real call
        // below, so the pages really are populated.
        if (advice == populateWriteAdvice()) {
            calls.push_back("populate");
            if (!acceptsPopulate) return errno = EINVAL, -1;
        }
        return ReadBufferMemory::advise(address, length, advice);
    }
    std::int64_t transparentHugePageBytes() override { return 2 << 20; }
    std::int64_t hugeTLBPageBytes() override { return 2 << 20; }
    std::int64_t freeHugeTLBPages() override { return reservedHugeTLBPages; }
    // Builds one smaps entry for the recorded range, so map or protect must have run first. For
    // three 1 MiB slots on reserved pages of 2 MiB, a 4 MiB mapping would read as 4096 kB of
    // Private_Hugetlb.
    std::string mappingFacts() override {
        const auto begin = reinterpret_cast<std::uintptr_t>(slots);
        char header[96];
        std::snprintf(header, sizeof header, "%lx-%lx rw-p 00000000 00:00 0\n", static_cast<unsigned long>(begin),
                      static_cast<unsigned long>(begin + slotBytes));
        // Backing is all or nothing, which is why the tests can expect a share of exactly 1.0 or
        // 0.0.
        const std::size_t kib = backsWithHugePages ? slotBytes / 1024 : 0;
        return std::string(header) + "Size: " + std::to_string(slotBytes / 1024) + " kB\n" +
               (slotsAreHugeTLB ? "Private_Hugetlb: " : "AnonHugePages: ") + std::to_string(kib) + " kB\n";
    }

private:
    // Plain records of the last slot range seen; they do not own the mapping.
    void* slots = nullptr;
    std::size_t slotBytes = 0;
    bool slotsAreHugeTLB = false;
};

// Rows fill this struct by position, and four bools sit side by side, so a changed field order
// would still compile and silently swap their meanings.
struct FallbackCase {
    const char* name;
    std::int64_t slotBytes;
    std::int64_t reservedHugeTLBPages;
    bool grantsHugeTLBMapping, acceptsHugePageAdvice, acceptsPopulate, backsWithHugePages;
    const char* backing;
    const char* populatedBy;
    const char* fallbackReason;  // empty: none
    std::vector<std::string> calls;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

class ReadBufferArenaFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(ReadBufferArenaFallback, TakesTheBestPagesOnOfferAndSaysWhatItGot) {
    const FallbackCase& c = GetParam();
    // Shared ownership keeps the double alive after the arena is gone, so its call log can still
    // be read.
    auto kernel = std::make_shared<ScriptedKernel>();
    kernel->reservedHugeTLBPages = c.reservedHugeTLBPages;
    kernel->grantsHugeTLBMapping = c.grantsHugeTLBMapping;
    kernel->acceptsHugePageAdvice = c.acceptsHugePageAdvice;
    kernel->acceptsPopulate = c.acceptsPopulate;
    kernel->backsWithHugePages = c.backsWithHugePages;
    {
        ReadBufferArena arena(3, c.slotBytes, systemPageSize(), kernel);
        const ReadBufferPages pages = arena.pages();
        EXPECT_EQ(pages.backing, c.backing);
        EXPECT_EQ(pages.populatedBy, c.populatedBy);
        // An absent reason and an empty one compare equal here, which lets rows write "" for none.
        EXPECT_EQ(pages.fallbackReason.value_or(""), c.fallbackReason);
        EXPECT_EQ(pages.hugePageShare, c.backsWithHugePages ? 1.0 : 0.0);
        // Writes through to the last byte of each slot, showing that the memory is usable
        // whichever fallback was taken.
        for (std::int64_t i = 0; i < 3; ++i) {
            std::memset(arena.slot(i), 0x5A, static_cast<std::size_t>(c.slotBytes));
            EXPECT_EQ(arena.slot(i)[c.slotBytes - 1], std::byte{0x5A});
        }
    }
    // Compared after the inner scope closes, so a logged call made while the arena is destroyed
    // would count as well.
    EXPECT_EQ(kernel->calls, c.calls);
}

const std::int64_t mib = 1 << 20;

// Three 1 MiB slots need two 2 MiB pages. Two reserved pages are therefore enough, while with one
// the arena does not even try the huge mapping. Three slots of 16384 bytes total 49152, below the
// 262144 that make up an eighth of a huge page, so that row expects no huge-page call although
// eight pages are reserved. The "Invalid argument" in the refused-advice row is the text of the
// EINVAL that the double sets.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadBufferArenaFallback,
    ::testing::Values(FallbackCase{"ReservedHugeTLBPages",
                                   mib,
                                   2,
                                   true,
                                   true,
                                   true,
                                   true,
                                   "hugetlb",
                                   "MADV_POPULATE_WRITE",
                                   "",
                                   {"map hugetlb", "populate"}},
                      FallbackCase{"TooFewReservedPagesTakesTransparentOnes",
                                   mib,
                                   1,
                                   true,
                                   true,
                                   true,
                                   true,
                                   "transparent huge pages",
                                   "MADV_POPULATE_WRITE",
                                   "",
                                   {"map", "protect", "advise huge pages", "populate"}},
                      FallbackCase{"HugeTLBMappingRefusedTakesTransparentOnes",
                                   mib,
                                   2,
                                   false,
                                   true,
                                   true,
                                   true,
                                   "transparent huge pages",
                                   "MADV_POPULATE_WRITE",
                                   "",
                                   {"map hugetlb", "map", "protect", "advise huge pages", "populate"}},
                      FallbackCase{"AdviceRefusedKeepsSmallPages",
                                   mib,
                                   0,
                                   true,
                                   false,
                                   true,
                                   false,
                                   "small pages",
                                   "MADV_POPULATE_WRITE",
                                   "the kernel refused MADV_HUGEPAGE: Invalid argument",
                                   {"map", "protect", "advise huge pages", "populate"}},
                      FallbackCase{
                          "NoHugePageToGiveKeepsSmallPages",
                          mib,
                          0,
                          true,
                          true,
                          true,
                          false,
                          "small pages",
                          "MADV_POPULATE_WRITE",
                          "the kernel gave no huge page (transparent huge pages disabled, or memory too fragmented)",
                          {"map", "protect", "advise huge pages", "populate"}},
                      FallbackCase{"NoPopulateAdviceTouchesEveryPage",
                                   mib,
                                   0,
                                   true,
                                   true,
                                   false,
                                   true,
                                   "transparent huge pages",
                                   "touched",
                                   "",
                                   {"map", "protect", "advise huge pages", "populate"}},
                      FallbackCase{"SmallArenaAsksForNoHugePages",
                                   16384,
                                   8,
                                   true,
                                   true,
                                   true,
                                   false,
                                   "small pages",
                                   "MADV_POPULATE_WRITE",
                                   "the slots fill less than 1/8 of a huge page",
                                   {"map", "protect", "populate"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HugePageResidencyTest, CountsOnlyMappingsWhollyInsideTheRange) {
    // The entries touch each other, so the expected totals depend on exact boundary handling.
    // Anonymous and hugetlb figures both count.
    const std::string smaps =
        "00400000-00600000 r-xp 00000000 08:01 123   /usr/bin/thing\n"
        "AnonHugePages:      2048 kB\n"  // before the range
        "7f0000000000-7f0000400000 rw-p 00000000 00:00 0\n"
        "Size:               4096 kB\n"
        "AnonHugePages:      2048 kB\n"
        "ShmemPmdMapped:        0 kB\n"
        "VmFlags: rd wr mr mw me ac sd hg\n"
        "7f0000400000-7f0000800000 rw-s 00000000 00:0f 77   /anon_hugepage (deleted)\n"
        "Shared_Hugetlb:        0 kB\n"
        "Private_Hugetlb:    4096 kB\n"
        "7f0000800000-7f0000c00000 rw-p 00000000 00:00 0\n"  // reaches past the range's end
        "AnonHugePages:      4096 kB\n";
    // The range ends at 0xa00000, inside the last mapping, so that one is dropped whole: 2 MiB + 4
    // MiB = 6 MiB. Moving the end to 0xc00000 in the next check adds its 4 MiB and gives 10.
    EXPECT_EQ(hugePageBytesWithin(smaps, 0x7f0000000000, 0x7f0000a00000), 6 << 20);
    EXPECT_EQ(hugePageBytesWithin(smaps, 0x7f0000000000, 0x7f0000c00000), 10 << 20);
    EXPECT_EQ(hugePageBytesWithin(smaps, 0x7f0000400000, 0x7f0000800000), 4 << 20);
    EXPECT_EQ(hugePageBytesWithin(smaps, 0x1000, 0x2000), 0);
    EXPECT_EQ(hugePageBytesWithin("", 0, UINTPTR_MAX), 0);
}

}  // namespace
}  // namespace corvane
