// Floats packed as four little-endian bytes each, in order, whatever the host's byte order.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <vector>

#include "platform/numbers/Float32LittleEndian.hpp"

namespace corvane {
namespace {

std::vector<std::byte> bytesOf(std::initializer_list<unsigned> values) {
    std::vector<std::byte> bytes;
    for (const unsigned value : values) bytes.push_back(static_cast<std::byte>(value));
    return bytes;
}

TEST(Float32LittleEndian, PacksTheBitPattern) {
    const float one[] = {1.0f};
    EXPECT_EQ(float32LittleEndianData(one), bytesOf({0x00, 0x00, 0x80, 0x3F}));
    EXPECT_TRUE(float32LittleEndianData({}).empty());
    const float two[] = {-2.0f, std::numeric_limits<float>::infinity()};
    EXPECT_EQ(float32LittleEndianData(two), bytesOf({0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x80, 0x7F}));
}

}  // namespace
}  // namespace corvane
