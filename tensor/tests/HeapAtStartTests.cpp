// The C library's heap in a program that links the tensor library: large blocks keep mappings of
// their own after one of their size was freed, so freeing them returns their pages.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// Mapped heap blocks while `bytes` are held, less before.
int mappedBlocksWhileHolding(std::size_t bytes) {
    const int before = mallinfo2().hblks;
    void* block = std::malloc(bytes);
    if (block == nullptr) return -1;
    std::memset(block, 1, bytes);
    const int during = mallinfo2().hblks;
    std::free(block);
    return during - before;
}

TEST(HeapAtStart, ABlockOfTheSizeOfOneFreedBeforeStillGetsAMappingOfItsOwn) {
    struct Case {
        const char* name;
        std::size_t bytes;
    };
    for (const Case& c : {Case{"just above the threshold", 160u << 10}, Case{"a prompt-sized buffer", 8u << 20}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mappedBlocksWhileHolding(c.bytes), 1);
        // Left to itself the heap raises its threshold past the freed block: the next one of that
        // size would come from the heap's pool and stay resident when freed.
        EXPECT_EQ(mappedBlocksWhileHolding(c.bytes), 1);
    }
}

}  // namespace
