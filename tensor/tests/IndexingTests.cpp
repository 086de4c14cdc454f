/*
 * Checks gathering by index, through take and take_along_axis, on arange inputs whose elements
 * equal their flat positions, so expected values can be read off the indices. Wrong dtypes, ranks
 * and empty axes are refused by the call itself, while an index out of range shows up only when
 * the result is evaluated. The last test puts a protected memory page behind the source to prove
 * which rows are read.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::values;

TEST(Indexing, TakeWrapsNegativeIndicesOnce) {
    EXPECT_EQ(values(take(arange(10), array({-1, -10, 0}))), (std::vector<double>{9, 0, 0}));
    array m = reshape(arange(12), {3, 4});
    array cols = take(m, array(std::initializer_list<int>{3, 0, 1, 1}, Shape{2, 2}), 1);
    EXPECT_EQ(cols.shape(), (Shape{3, 2, 2}));
    // The index shape {2, 2} replaces axis 1. Row 0 gives 3,0,1,1 and every further row adds 4,
    // the row length.
    EXPECT_EQ(values(cols), (std::vector<double>{3, 0, 1, 1, 7, 4, 5, 5, 11, 8, 9, 9}));
    EXPECT_EQ(values(take(transpose(m), astype(array({2}), uint8), 0)), (std::vector<double>{2, 6, 10}));
}

TEST(Indexing, OutOfRangeIndexFailsEvaluation) {
    // Stays outside the try: recording the take must not throw, since the values of the indices
    // are looked at during evaluation.
    array out = take(arange(10), array({3, 10}));
    try {
        eval(out);
        FAIL() << "evaluation should fail";
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("Index 10"), std::string::npos) << e.what();
    }
    // Dependants fail with the same error; the array stays failed.
    EXPECT_THROW(eval(out + 1), std::out_of_range);
    EXPECT_THROW(eval(out), std::out_of_range);
    // -11 + 10 is still -1, and no second wrap is made.
    EXPECT_THROW(eval(take(arange(10), array({-11}))), std::out_of_range);
    EXPECT_THROW(
        eval(take_along_axis(reshape(arange(4), {2, 2}), array(std::initializer_list<int>{0, 2}, Shape{1, 2}), 1)),
        std::out_of_range);
}

TEST(Indexing, IndexDtypeAndEmptyAxisErrors) {
    testing::expect_argument_errors({
        {[] { take(arange(4), array({true})); }, "[Gather] Boolean indices not supported."},
        {[] { take(arange(4), array({1.0f})); }, "[gather] Got indices with invalid dtype. Indices must be integral."},
        {[] { take(zeros({0}), array({0})); }, "[take] Cannot do a non-empty take from an empty axis."},
        {[] {
             take_along_axis(zeros({2, 2}), array({0}), 1);
         },
         "[take_along_axis] Indices of dimension 1 does not match array of dimension 2."},
    });
}

TEST(Indexing, TakeAlongAxis) {
    array a = reshape(arange(6), {2, 3});
    array idx = array(std::initializer_list<int>{2, 0, 1, -1}, Shape{2, 2});
    // Row 0 is {0,1,2}, read at 2 and 0; row 1 is {3,4,5}, read at 1 and -1, its last element.
    EXPECT_EQ(values(take_along_axis(a, idx, 1)), (std::vector<double>{2, 0, 4, 5}));
    // Broadcasting off the axis: one index row for both rows of a.
    array shared = array(std::initializer_list<int>{1}, Shape{1, 1});
    EXPECT_EQ(values(take_along_axis(a, shared, 1)), (std::vector<double>{1, 4}));
}

TEST(Indexing, TakeReadsOnlyTheIndexedRows) {
    // Row 0 lies in a readable page, row 1 in an inaccessible one: taking row 0
    // must never touch row 1.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* region = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto* rows = static_cast<float*>(region);
    // One row fills exactly one page, so row 1 starts on the page boundary.
    const int width = static_cast<int>(page / sizeof(float));
    for (int i = 0; i < width; ++i) rows[i] = static_cast<float>(i);
    // Row 0 is filled before this. From here a read of row 1 kills the process instead of failing
    // a check.
    ASSERT_EQ(mprotect(static_cast<char*>(region) + page, page, PROT_NONE), 0);
    bool released = false;
    {
        array table(region, Shape{2, width}, float32, [&](void* p) {
            munmap(p, 2 * page);
            released = true;
        });
        array picked = take(table, array({0, 0}), 0);
        const std::vector<double> got = values(picked);
        // The second copy of row 0 starts at `width`, so this is its element 5.
        EXPECT_EQ(got[static_cast<size_t>(width) + 5], 5.0);
    }
    EXPECT_TRUE(released);
}

}  // namespace
}  // namespace tensor
