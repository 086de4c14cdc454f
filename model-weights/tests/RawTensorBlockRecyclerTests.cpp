/*
 * Checks how tensor blocks travel between RawTensor, the arrays taken from it and a shared
 * recycler. A tensor allocated with a recycler hands its block back when it dies, or passes it on
 * to the array that take produces, which then hands it back in turn. The recycler keeps returned
 * blocks up to a byte limit and serves later allocations of the same size from them. The inner
 * scopes matter, because a block comes back only when its holder is destroyed.
 */
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "model-weights/deterministic/RawTensor.hpp"
#include "model-weights/deterministic/RawTensorBlockRecycler.hpp"

namespace corvane {
namespace {

TEST(RawTensorBlockRecycler, HandsAFreedBlockToTheNextTensorOfItsSize) {
    auto recycler = std::make_shared<RawTensorBlockRecycler>(1 << 20);
    const unsigned char* first = nullptr;
    {
        RawTensor a = RawTensor::allocate("a", 4, 1024, tensor::float32, recycler);
        first = a.data();
    }
    // 4 x 1024 float32 elements of 4 bytes make 16384 bytes, now held by the recycler.
    EXPECT_EQ(recycler->retainedBytes(), 16384U);
    // This one needs 4096 bytes, so the waiting 16384-byte block must stay untouched for b.
    RawTensor other = RawTensor::allocate("other", 1, 1024, tensor::float32, recycler);  // another size
    EXPECT_NE(other.data(), first);
    RawTensor b = RawTensor::allocate("b", 4, 1024, tensor::float32, recycler);
    EXPECT_EQ(b.data(), first);
    EXPECT_EQ(recycler->reusedBlockCount(), 1U);
    EXPECT_EQ(recycler->retainedBytes(), 0U);
}

TEST(RawTensorBlockRecycler, AnArrayGivesItsBlockBackWhenItDies) {
    auto recycler = std::make_shared<RawTensorBlockRecycler>(1 << 20);
    {
        RawTensor a = RawTensor::allocate("a", 2, 1024, tensor::float32, recycler);
        tensor::array taken = a.take(false);
        // The array holds the block now, so nothing has come back yet.
        EXPECT_EQ(recycler->retainedBytes(), 0U);
    }
    EXPECT_EQ(recycler->retainedBytes(), 8192U);
    // A bfloat16 block is converted into a new array and given back at once.
    RawTensor b = RawTensor::allocate("b", 2, 1024, tensor::bfloat16, recycler);
    tensor::array widened = b.take(false);
    // The 8192 bytes of the first block are still kept, and b's 2 x 1024 x 2 = 4096 bytes join
    // them, although widened is still alive.
    EXPECT_EQ(recycler->retainedBytes(), 12288U);
}

TEST(RawTensorBlockRecycler, KeepsNoMoreThanItsLimit) {
    auto recycler = std::make_shared<RawTensorBlockRecycler>(10000);
    {
        RawTensor a = RawTensor::allocate("a", 1, 1024, tensor::float32, recycler);
        RawTensor b = RawTensor::allocate("b", 1, 1024, tensor::float32, recycler);
        RawTensor c = RawTensor::allocate("c", 1, 1024, tensor::float32, recycler);
    }
    // Three blocks of 4096 bytes come back, 12288 in all; two fit under 10000 and the third is not
    // kept.
    EXPECT_EQ(recycler->retainedBytes(), 8192U);
    // With a limit of 0 a returned block is not retained at all.
    RawTensorBlockRecycler none(0);
    none.give(none.obtain(4096, 4096), 4096);
    EXPECT_EQ(none.retainedBytes(), 0U);
}

TEST(RawTensorBlockRecycler, OutlivesItsOwnerWhileBlocksAreOut) {
    auto recycler = std::make_shared<RawTensorBlockRecycler>(1 << 20);
    RawTensor a = RawTensor::allocate("a", 1, 1024, tensor::float32, recycler);
    tensor::array taken = a.take(false);
    recycler.reset();  // the array's block still refers to it
    EXPECT_EQ(taken.shape(), (tensor::Shape{1, 1024}));
}

}  // namespace
}  // namespace corvane
