/*
 * Checks the operations that reshape, slice, join and reinterpret arrays, covering element order,
 * memory layout and error texts. Operations only record nodes until something evaluates them, so
 * identity and shape checks work on the unevaluated graph, while values() evaluates and reads
 * elements in logical order. Tests that look at data pointers, strides or flags call eval() first,
 * because those describe finished storage. Expected elements are mostly literals that can be
 * derived by hand from small arange inputs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::values;

std::vector<double> range(int from, int to) {
    std::vector<double> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(Shape, SplitAtCutPositions) {
    // Two cuts make three pieces: [0,2), [2,5) and [5,10).
    auto pieces = split(arange(10), Shape{2, 5}, 0);
    ASSERT_EQ(pieces.size(), 3u);
    // One node with three outputs.
    EXPECT_STREQ(pieces[0].primitive().name(), "Split");
    EXPECT_EQ(pieces[1].outputs().size(), 3u);
    EXPECT_EQ(pieces[1].sibling_position(), 1u);
    EXPECT_EQ(pieces[1].siblings()[1].id(), pieces[2].id());
    // The graph checks above must precede this first values() call, because evaluation detaches
    // the node and its primitive can no longer be asked for.
    EXPECT_EQ(values(pieces[0]), range(0, 2));
    EXPECT_EQ(values(pieces[1]), range(2, 5));
    EXPECT_EQ(values(pieces[2]), range(5, 10));
    EXPECT_FALSE(pieces[0].has_primitive());  // detached once evaluated

    // Unsorted cuts are neither sorted nor clamped against each other.
    auto unsorted = split(arange(10), Shape{5, 2}, 0);
    // Cuts 5 and 2 give [0,5), then [5,2), which is empty, then [2,10), so elements 2 to 4 appear
    // twice.
    ASSERT_EQ(unsorted.size(), 3u);
    EXPECT_EQ(values(unsorted[0]), range(0, 5));
    EXPECT_EQ(unsorted[1].size(), 0u);
    EXPECT_EQ(values(unsorted[2]), range(2, 10));

    try {
        // A plain integer asks for that many equal pieces instead of cut positions; 10 elements do
        // not divide by 3.
        split(arange(10), 3, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Array split does not result in sub arrays with equal size: attempting 3 splits along axis 0 for "
                     "shape (10).");
    }
}

TEST(Shape, StridedSlices) {
    struct Row {
        int start, stop, stride;
        std::vector<double> expected;
    };
    // Negative bounds count from the end and are then clamped: -3 becomes 7 and 100 becomes 10,
    // giving 7, 8, 9. With a negative stride, stop -11 becomes -1, one before the first element,
    // so 9, 6, 3 still reaches 0. Start 100 is clamped to 9 when walking down.
    const Row rows[] = {
        {2, 8, 3, {2, 5}},
        {-3, 100, 1, {7, 8, 9}},
        {8, 2, 1, {}},
        {9, -11, -3, {9, 6, 3, 0}},
        {100, 0, -4, {9, 5, 1}},
        {5, 5, -1, {}},
        {-1, -100, -1, range(0, 10)},
    };
    for (const Row& row : rows) {
        std::vector<double> expected = row.expected;
        // range() only counts upwards, so the row that walks the whole array backwards is stored
        // ascending and turned round here.
        if (row.start == -1 && row.stop == -100) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(values(slice(arange(10), {row.start}, {row.stop}, {row.stride})), expected)
            << row.start << ":" << row.stop << ":" << row.stride;
    }
}

TEST(Shape, ViewsShareStorageUntilContiguous) {
    array m = reshape(astype(arange(12), float32), {3, 4});
    array t = transpose(m);
    eval(m, t);
    EXPECT_EQ(t.data<float>(), m.data<float>());
    // The (3,4) matrix has strides (4,1); transposing swaps them and moves no element.
    EXPECT_EQ(t.strides(), (Strides{1, 4}));
    EXPECT_FALSE(t.flags().row_contiguous);
    EXPECT_EQ(t.nbytes(), 48u);
    array c = contiguous(t);
    eval(c);
    EXPECT_NE(c.data<float>(), m.data<float>());
    EXPECT_TRUE(c.flags().row_contiguous);
    EXPECT_EQ(values(c), (std::vector<double>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
    // A dense slice that does not own its whole buffer is copied too.
    array head = slice(m, {0, 0}, {1, 4});
    array headCopy = contiguous(head);
    eval(head, headCopy);
    EXPECT_TRUE(head.flags().row_contiguous);
    EXPECT_NE(headCopy.data<float>(), head.data<float>());
    // An array owning its buffer is shared.
    array same = contiguous(m);
    eval(same);
    EXPECT_EQ(same.data<float>(), m.data<float>());
}

TEST(Shape, BroadcastViewHasZeroStride) {
    array row = array({1.0f, 2.0f, 3.0f});
    array b = broadcast_to(row, {4, 3});
    eval(b);
    // Stride 0 makes all four rows read the same three floats.
    EXPECT_EQ(b.strides(), (Strides{0, 1}));
    EXPECT_EQ(values(b), (std::vector<double>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
    try {
        broadcast_to(zeros({4, 3}), {3});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot broadcast array of shape (4,3) into shape (3).");
    }
}

TEST(Shape, ViewReinterpretsLogicalOrder) {
    // Four bytes 1,0,0,0 form the word 1 when the low byte comes first, so these expectations
    // assume a little-endian host.
    array bytes = astype(array(std::initializer_list<int>{1, 0, 0, 0, 2, 0, 0, 0}, Shape{1, 8}), uint8);
    array words = view(bytes, uint32);
    EXPECT_EQ(words.shape(), (Shape{1, 2}));
    EXPECT_EQ(values(words), (std::vector<double>{1, 2}));
    // 1.0f is 0x3F800000, whose low half is 0 and whose high half is 0x3F80, or 16256.
    EXPECT_EQ(values(view(array({1.0f}), uint16)), (std::vector<double>{0, 16256}));
    array square = astype(array(std::initializer_list<int>{1, 2, 3, 4}, Shape{2, 2}), uint16);
    // The transposed square reads 1, 3, 2, 4, so the pairs are (1,3) and (2,4). Pairing in storage
    // order would give 0x00020001 first.
    EXPECT_EQ(values(view(transpose(square), uint32)), (std::vector<double>{0x00030001, 0x00040002}));
    // Three bytes do not fill a 4-byte word, and a 0-D array has no last axis to resize.
    EXPECT_THROW(view(astype(array({1, 2, 3}), uint8), uint32), std::invalid_argument);
    EXPECT_THROW(view(array(1.0f, float32), uint16), std::invalid_argument);
}

TEST(Shape, ShortcutsReturnTheSameNode) {
    array x = astype(reshape(arange(6), {2, 3}), float32);
    // Equal ids mean the call returned its argument's node, so a request that changes nothing adds
    // nothing to the graph.
    EXPECT_EQ(astype(x, float32).id(), x.id());
    EXPECT_EQ(view(x, float32).id(), x.id());
    EXPECT_EQ(reshape(x, {2, 3}).id(), x.id());
    EXPECT_EQ(broadcast_to(x, {2, 3}).id(), x.id());
    EXPECT_EQ(slice(x, {0, 0}, {2, 3}).id(), x.id());
    EXPECT_EQ(squeeze(x, std::vector<int>{}).id(), x.id());
    EXPECT_EQ(expand_dims(x, std::vector<int>{}).id(), x.id());
    EXPECT_EQ(flatten(x, 1, 1).id(), x.id());
    EXPECT_EQ(concatenate({x}, 0).id(), x.id());
    EXPECT_EQ(repeat(x, 1, 0).id(), x.id());
    EXPECT_EQ(sum(x, std::vector<int>{}).id(), x.id());
    EXPECT_EQ(max(x, std::vector<int>{}).id(), x.id());
    EXPECT_NE(transpose(x, {0, 1}).id(), x.id());  // transpose always records
}

TEST(Shape, JoinRepeatTile) {
    array a = array({1, 2});
    EXPECT_EQ(values(repeat(a, 2, 0)), (std::vector<double>{1, 1, 2, 2}));
    // Without an axis the input is flattened first, hence shape (0) and not a two-dimensional
    // empty array.
    EXPECT_EQ(repeat(reshape(a, {1, 2}), 0).shape(), (Shape{0}));
    EXPECT_EQ(values(tile(a, {2})), (std::vector<double>{1, 2, 1, 2}));
    EXPECT_EQ(tile(a, {2, 1}).shape(), (Shape{2, 2}));
    array s = stack({a, a + 10}, 1);
    EXPECT_EQ(s.shape(), (Shape{2, 2}));
    EXPECT_EQ(values(s), (std::vector<double>{1, 11, 2, 12}));
    // The uint8 and float32 inputs are joined in their common type, float32, so 0.5 survives.
    array c = concatenate({astype(a, uint8), array({0.5f})});
    EXPECT_EQ(c.dtype(), float32);
    EXPECT_EQ(values(c), (std::vector<double>{1, 2, 0.5}));
    array m = concatenate({reshape(arange(4), {2, 2}), reshape(arange(4, 6), {2, 1})}, 1);
    EXPECT_EQ(values(m), (std::vector<double>{0, 1, 4, 2, 3, 5}));
    // Axis 1 differs (3 against 4) and is not the joined axis.
    EXPECT_THROW(concatenate({zeros({2, 3}), zeros({4, 4})}, 0), std::invalid_argument);
}

TEST(Shape, ReshapeFlattenSqueezeErrors) {
    testing::expect_argument_errors({
        {[] {
             reshape(zeros({2, 3}), {4, 2});
         },
         "[reshape] Cannot reshape array of size 6 into shape (4,2)."},
        {[] {
             reshape(zeros({2, 3}), {-1, -1});
         },
         "[reshape] Reshape can only infer one dimension."},
        {[] {
             squeeze(zeros({2, 1}), 0);
         },
         "[squeeze] Cannot squeeze axis 0 with size 2 which is not equal to 1."},
        {[] { full({-1}, array(1.0f)); }, "[full] Negative dimensions not allowed."},
    });
    // The -1 is inferred as 6 / 2 = 3.
    EXPECT_EQ(reshape(zeros({2, 3}), {-1, 2}).shape(), (Shape{3, 2}));
    EXPECT_EQ(flatten(array(1.0f, float32)).shape(), (Shape{1}));
    // Start -5 on three axes becomes -2 and is clamped to 0, so axes 0 and 1 merge into 6.
    EXPECT_EQ(flatten(zeros({2, 3, 4}), -5, 1).shape(), (Shape{6, 4}));
    EXPECT_EQ(squeeze(zeros({1, 2, 1})).shape(), (Shape{2}));
    // The axes name positions in the result, so 3 is valid although the input has two axes.
    EXPECT_EQ(expand_dims(zeros({2, 3}), {0, 3}).shape(), (Shape{1, 2, 3, 1}));
    EXPECT_EQ(moveaxis(zeros({2, 3, 4}), 0, -1).shape(), (Shape{3, 4, 2}));
}

TEST(Shape, EvaluatedZerosAreWritableInPlace) {
    array slab = zeros({4}, float32);
    eval(slab);
    float* p = slab.data<float>();
    // The write goes straight into the evaluated buffer, so the addition recorded afterwards sees
    // 5 and yields 6. The pointer can be taken only after eval().
    p[2] = 5.0f;
    array next = slab + 1.0f;
    EXPECT_EQ(values(next), (std::vector<double>{1, 1, 6, 1}));
    EXPECT_EQ(slab.data<float>(), p);  // storage never moves
}

}  // namespace
}  // namespace tensor
