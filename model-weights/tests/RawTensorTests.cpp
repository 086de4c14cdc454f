/*
 * Checks a RawTensor from allocation through filling to the moment its bytes become a float32
 * array or are released. The filled sample goes through take, whose flag decides whether the
 * tensor keeps its block or gives it up; once the block is gone, a further take throws. Both
 * element types must yield the same float32 values. The remaining tests cover byte counts,
 * release, empty tensors and the shapes that allocate refuses.
 */
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model-config/k3/TinyK3Error.hpp"
#include "model-weights/deterministic/RawTensor.hpp"
#include "tensor/core/Half.hpp"

namespace corvane {
namespace {

// Copies the values out, so the result stays as it was even if the array or its source block
// changes later. The type check comes first because the data is then read as float.
std::vector<float> hostFloats(const tensor::array& a) {
    EXPECT_EQ(a.dtype(), tensor::float32);
    const float* values = a.data<float>();
    return std::vector<float>(values, values + a.size());
}

// A 2 x 3 tensor holding 0.5, 1.5, ... in `dtype`.
RawTensor sampleTensor(tensor::Dtype dtype) {
    RawTensor raw = RawTensor::allocate("blk.0.attn_norm", 2, 3, dtype);
    for (int i = 0; i < 6; ++i) {
        const float value = 0.5f + static_cast<float>(i);
        if (dtype == tensor::float32) {
            std::memcpy(raw.data() + i * 4, &value, 4);
        } else {
            // The values are written in the tensor's own element type, 2 bytes apart here and 4
            // bytes apart for float32. From 0.5 to 5.5 they are exactly representable in bfloat16,
            // so both types can be compared with sampleValues without a tolerance.
            const tensor::bfloat16_t half(value);
            std::memcpy(raw.data() + i * 2, &half, 2);
        }
    }
    return raw;
}

const std::vector<float> sampleValues{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f};

struct TakeCase {
    std::string name;
    tensor::Dtype dtype;
    bool keepBuffer;
    bool keepsBlock;  // the tensor still owns its block afterwards
};

// GoogleTest prints parameters through this operator, so a failure shows the case's name instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const TakeCase& c) { return out << c.name; }

class RawTensorTake : public ::testing::TestWithParam<TakeCase> {};

// With keepBuffer false the block is gone after the first take for both types, even for bfloat16,
// whose values had to be widened into other storage.
TEST_P(RawTensorTake, GivesFloat32ValuesAndKeepsOrGivesAwayTheBlock) {
    const TakeCase& c = GetParam();
    RawTensor raw = sampleTensor(c.dtype);
    tensor::array taken = raw.take(c.keepBuffer);
    EXPECT_EQ(taken.shape(), (tensor::Shape{2, 3}));
    EXPECT_EQ(hostFloats(taken), sampleValues);
    EXPECT_EQ(raw.ownsBuffer(), c.keepsBlock);
    if (c.keepsBlock) {
        // The array does not depend on the block: overwrite it and look again.
        std::memset(raw.data(), 0, static_cast<std::size_t>(raw.byteCount()));
        EXPECT_EQ(hostFloats(taken), sampleValues);
        // A kept block can be taken again, and the second take reads its present contents: six
        // zeros after the overwrite.
        EXPECT_EQ(hostFloats(raw.take(true)), std::vector<float>(6, 0.0f));
    } else {
        // The first take used up the block, so the second must throw. Reaching ADD_FAILURE means
        // it returned, and the caught error is compared whole, with the tensor's name in its text.
        try {
            (void)raw.take(c.keepBuffer);
            ADD_FAILURE() << "a second take succeeded";
        } catch (const TinyK3Error& e) {
            EXPECT_EQ(e, TinyK3Error::configuration("the staged bytes for 'blk.0.attn_norm' were already consumed"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RawTensorTake,
                         ::testing::Values(TakeCase{"Float32Given", tensor::float32, false, false},
                                           TakeCase{"Float32Copied", tensor::float32, true, true},
                                           TakeCase{"BFloat16Given", tensor::bfloat16, false, false},
                                           TakeCase{"BFloat16Viewed", tensor::bfloat16, true, true}),
                         [](const auto& info) { return info.param.name; });

TEST(RawTensor, ByteCountFollowsTheElementType) {
    EXPECT_EQ(RawTensor::allocate("f", 3, 5, tensor::float32).byteCount(), 60);
    EXPECT_EQ(RawTensor::allocate("b", 3, 5, tensor::bfloat16).byteCount(), 30);
}

TEST(RawTensor, ReleaseFreesOnceAndReportsTheBytes) {
    RawTensor raw = sampleTensor(tensor::float32);
    // 2 x 3 float32 elements take 24 bytes. A repeated release is allowed and reports 0, but take
    // then throws even with keepBuffer true.
    EXPECT_EQ(raw.release(), 24U);
    EXPECT_FALSE(raw.ownsBuffer());
    EXPECT_EQ(raw.release(), 0U);
    EXPECT_THROW((void)raw.take(true), TinyK3Error);
}

TEST(RawTensor, EmptyTensorsAreArraysToo) {
    // Zero rows make a block of 0 bytes, yet take must still succeed and keep the 7 columns in the
    // shape, so an empty tensor must not be mistaken for a consumed one.
    RawTensor raw = RawTensor::allocate("empty", 0, 7, tensor::bfloat16);
    EXPECT_EQ(raw.byteCount(), 0);
    EXPECT_EQ(raw.take(false).shape(), (tensor::Shape{0, 7}));
}

struct RefusedShape {
    std::string name;
    std::int64_t rows;
    std::int64_t cols;
};

std::ostream& operator<<(std::ostream& out, const RefusedShape& c) { return out << c.name; }

class RawTensorRefusedShape : public ::testing::TestWithParam<RefusedShape> {};

TEST_P(RawTensorRefusedShape, IsAConfigurationError) {
    const RefusedShape& c = GetParam();
    try {
        (void)RawTensor::allocate("w", c.rows, c.cols, tensor::float32);
        ADD_FAILURE() << "allocated";
    } catch (const TinyK3Error& e) {
        // Only the kind of error is checked, not its text; a different exception type would escape
        // the catch and fail the test.
        EXPECT_TRUE(std::holds_alternative<TinyK3Error::Configuration>(e.errorCase())) << e.what();
    }
}

// 2147483648 is one more than a signed 32-bit axis can hold. In the last case both axes fit, but
// 2147483647 x 2147483647 x 4 is about 1.8e19 bytes, above the signed 64-bit maximum of about
// 9.2e18, so the product must be checked as well as the axes.
INSTANTIATE_TEST_SUITE_P(Cases, RawTensorRefusedShape,
                         ::testing::Values(RefusedShape{"NegativeRows", -1, 4}, RefusedShape{"NegativeCols", 4, -1},
                                           RefusedShape{"RowsBeyondAnAxis", 2147483648LL, 1},
                                           RefusedShape{"BytesBeyond64Bits", 2147483647LL, 2147483647LL}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
