// A unit manifest's payload files taken one by one: unsafe and repeated names refused (a refused
// name is not taken), empty files refused, and the byte total refused once it would pass 64 bits,
// the bytes of the files kept counted.
#include "model-weights/units/UnitPayloadFiles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(UnitPayloadFiles, NamesAreSafeComponentsGivenOnce) {
    UnitPayloadFiles payload;
    EXPECT_EQ(payload.nameRefusal("a.bin"), std::nullopt);
    EXPECT_EQ(payload.nameRefusal("b.bin"), std::nullopt);
    for (const std::string& name : std::vector<std::string>{"a.bin", "..", ".", "", "x/y", std::string("n\0ul", 4)}) {
        EXPECT_EQ(payload.nameRefusal(name), "manifest contains an unsafe or repeated file name '" + name + "'")
            << name;
    }
    EXPECT_EQ(payload.nameRefusal("c.bin"), std::nullopt);
}

TEST(UnitPayloadFiles, EmptyFilesAndATotalPast64BitsAreRefused) {
    UnitPayloadFiles payload;
    EXPECT_EQ(payload.bytesRefusal("a.bin", 0), "a.bin has a zero byte length");
    EXPECT_EQ(payload.bytesRefusal("a.bin", 10), std::nullopt);
    EXPECT_EQ(payload.bytesRefusal("b.bin", UINT64_MAX - 10), std::nullopt);
    EXPECT_EQ(payload.totalBytes(), UINT64_MAX);
    EXPECT_EQ(payload.bytesRefusal("c.bin", 1), "manifest payload byte total exceeds UInt64.max");
    EXPECT_EQ(payload.totalBytes(), UINT64_MAX) << "a refused file's bytes were counted";
}

}  // namespace
}  // namespace corvane
