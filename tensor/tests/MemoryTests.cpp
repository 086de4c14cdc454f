/*
 * Checks the allocator's byte counts (active, peak and cached), its limits, and how memory
 * supplied by the caller is wrapped or copied. Most tests note a figure, create arrays in an inner
 * scope and compare again after the scope has released them. Because the stream can hold a buffer
 * slightly longer than the array does, synchronize() comes before figures that depend on a
 * release.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "tensor/tensor.hpp"

namespace tensor {
namespace {

// The figures are process-wide: each test settles the stream first and restores
// the limits it changes.
class MemoryFigures : public ::testing::Test {
protected:
    void SetUp() override {
        synchronize();
        savedCacheLimit_ = get_cache_limit();
    }
    void TearDown() override {
        // Runs after a fatal failure too, so a changed cache limit doesn't leak into the next
        // test.
        set_cache_limit(savedCacheLimit_);
        clear_cache();
    }
    size_t savedCacheLimit_ = 0;
};

TEST_F(MemoryFigures, WrappedBytesCountAsActiveAndAreNeverCached) {
    clear_cache();
    std::vector<uint8_t> storage(10000);
    const size_t before = get_active_memory();
    {
        // Counts 100 * 10 bytes as soon as it is built, not the 10000 of the storage. The deleter
        // does nothing because the vector owns the memory and outlives the array.
        array wrapped(storage.data() + 3, Shape{100, 10}, uint8, [](void*) {});  // unaligned on purpose
        EXPECT_EQ(get_active_memory(), before + 1000);
        EXPECT_GE(get_peak_memory(), before + 1000);
    }
    EXPECT_EQ(get_active_memory(), before);
    EXPECT_EQ(get_cache_memory(), 0u);
}

TEST_F(MemoryFigures, ElementMisalignedMemoryIsCopiedAndReleasedAtOnce) {
    // The alignment makes offset 2 surely wrong for a float and offset 4 surely right for an
    // int32.
    alignas(8) uint8_t storage[12] = {};
    const float values[2] = {1.5f, -2.0f};
    std::memcpy(storage + 2, values, sizeof values);
    int releases = 0;
    array x(storage + 2, Shape{2}, float32, [&](void* p) {
        EXPECT_EQ(p, storage + 2);
        ++releases;
    });
    // Checked before any evaluation: the release happens during construction, so the array can't
    // go on using the caller's bytes.
    EXPECT_EQ(releases, 1);
    eval(x);
    EXPECT_NE(static_cast<const void*>(x.data<float>()), static_cast<const void*>(storage + 2));
    // (1.5 - 2.0) * 2 = -1, which shows the copy holds the right values.
    EXPECT_EQ(sum(x * 2.0f).item<float>(), -1.0f);
    // Aligned to the element size (but not to a page or cache line): wrapped as is.
    array y(storage + 4, Shape{1}, int32, [&](void*) { ++releases; });
    EXPECT_EQ(static_cast<const void*>(y.data<int32_t>()), static_cast<const void*>(storage + 4));
}

TEST_F(MemoryFigures, ReleasedBuffersAreCachedUntilCleared) {
    clear_cache();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t before = get_active_memory();
    {
        // With pages of 4096 bytes this is 1025 floats or 4100 bytes, rounded up to 8192.
        array x = zeros({static_cast<int>(page / 4) + 1}, float32);  // just over a page: two pages
        eval(x);
        EXPECT_EQ(get_active_memory(), before + 2 * page);
    }
    synchronize();
    EXPECT_EQ(get_active_memory(), before);
    EXPECT_GE(get_cache_memory(), 2 * page);
    // A same-sized request reuses the cached buffer.
    const size_t cached = get_cache_memory();
    {
        array y = ones({static_cast<int>(page / 4) + 1}, float32);
        eval(y);
        // Measured while y is alive; once released, its buffer would return to the cache.
        EXPECT_LT(get_cache_memory(), cached);
    }
    // The stream may drop its hold on y's buffer just after y is gone, as with x above.
    synchronize();
    clear_cache();
    EXPECT_EQ(get_cache_memory(), 0u);
}

TEST_F(MemoryFigures, LimitsReturnPreviousValues) {
    const size_t previous = set_cache_limit(12345);
    // Returning 12345 proves that the call before took effect.
    EXPECT_EQ(set_cache_limit(0), 12345u);
    // With caching disabled nothing is kept.
    {
        array x = zeros({4096}, float32);
        eval(x);
    }
    synchronize();
    EXPECT_EQ(get_cache_memory(), 0u);
    set_cache_limit(previous);

    const size_t memoryLimit = get_memory_limit();
    const DeviceInfo& info = device_info();
    EXPECT_GT(info.recommendedMaxWorkingSetSize, 0u);
    EXPECT_GT(info.maxBufferLength, 0u);
    EXPECT_LE(info.recommendedMaxWorkingSetSize, info.memorySize);
    // With 16 GiB of memory and a working set of 12, the limit is min(18, 15.2) = 15.2 GiB. The
    // tolerance of 1 covers rounding to whole bytes.
    const double expected = std::min(1.5 * static_cast<double>(info.recommendedMaxWorkingSetSize),
                                     0.95 * static_cast<double>(info.memorySize));
    EXPECT_NEAR(static_cast<double>(memoryLimit), expected, 1.0);
    EXPECT_EQ(set_memory_limit(1000), memoryLimit);
    // Restored at once, with no allocation made under the tiny limit.
    EXPECT_EQ(set_memory_limit(memoryLimit), 1000u);
}

TEST_F(MemoryFigures, PeakResetsToZero) {
    {
        array big = zeros({1 << 20}, float32);
        eval(big);
        EXPECT_GE(get_peak_memory(), size_t{4} << 20);
    }
    synchronize();
    reset_peak_memory();
    EXPECT_EQ(get_peak_memory(), 0u);
    array small = zeros({16}, float32);
    eval(small);
    EXPECT_GT(get_peak_memory(), 0u);
    // The earlier peak was at least 4 MiB, so staying under 1 MiB shows it was forgotten.
    EXPECT_LT(get_peak_memory(), size_t{1} << 20);
}

TEST_F(MemoryFigures, OversizedRequestIsRefused) {
    const size_t limit = device_info().maxBufferLength;
    try {
        // One byte over is the smallest request that must be refused.
        allocator::malloc(limit + 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[metal::malloc] Attempting to allocate " + std::to_string(limit + 1) +
                                             " bytes which is greater than the maximum allowed buffer size of " +
                                             std::to_string(limit) + " bytes.");
    }
    // Zero bytes give an empty buffer, not an exception.
    EXPECT_FALSE(allocator::malloc(0));
}

}  // namespace
}  // namespace tensor
