/*
 * Checks how raw system values are decoded into text and integers. A Sysctl call asks a source for
 * the bytes stored under a name and interprets them, and a missing or unusable value comes back
 * empty. Most tests supply bytes through an in-memory source, while the last uses the default one
 * and so depends on running under Linux.
 */
#include "platform/device/Sysctl.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

namespace corvane {
namespace {

class FakeSysctl : public SysctlSource {
public:
    std::map<std::string, std::vector<std::uint8_t>> values;
    std::optional<std::vector<std::uint8_t>> read(const std::string& name) const override {
        // Looking up with find keeps read const and lets an unknown name differ from one that
        // holds no bytes.
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

// The view carries its own length, so NUL bytes inside the text are kept.
std::vector<std::uint8_t> sysctlBytesOf(std::string_view text) { return {text.begin(), text.end()}; }

template <typename T>
std::vector<std::uint8_t> rawOf(T value) {
    // Copies the value in the machine's own byte order.
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

TEST(SysctlTest, TextValues) {
    struct Case {
        std::vector<std::uint8_t> raw;
        std::optional<std::string> text;
    };
    // Text ends at the first NUL, and an empty result counts as no value. The invalid byte 0xFF is
    // replaced by U+FFFD, which is EF BF BD in UTF-8.
    const Case cases[] = {
        {sysctlBytesOf("Xeon"), "Xeon"},
        {sysctlBytesOf(std::string_view("Xeon\0junk", 9)), "Xeon"},
        {sysctlBytesOf(std::string_view("\0", 1)), std::nullopt},
        {{}, std::nullopt},
        {{'a', 0xFF, 'b'},
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) {
        FakeSysctl source;
        source.values["x"] = c.raw;
        EXPECT_EQ(Sysctl::string("x", source), c.text);
    }
    EXPECT_EQ(Sysctl::string("missing", FakeSysctl()), std::nullopt);
}

TEST(SysctlTest, IntegerSizes) {
    struct Case {
        std::vector<std::uint8_t> raw;
        std::optional<std::int64_t> value;
        std::int64_t orZero;
    };
    // The byte count selects the type: eight bytes are signed and four unsigned, so 0x80000000
    // gives 2147483648. Other sizes yield nothing. integerOrZero also turns negative values into
    // 0.
    const Case cases[] = {
        {rawOf<std::int64_t>(12), 12, 12},
        {rawOf<std::int64_t>(-3), -3, 0},
        {rawOf<std::uint32_t>(0x80000000u), 2147483648LL, 2147483648LL},
        {rawOf<std::uint16_t>(7), std::nullopt, 0},
        {std::vector<std::uint8_t>(16, 1), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        FakeSysctl source;
        source.values["n"] = c.raw;
        EXPECT_EQ(Sysctl::integer("n", source), c.value);
        EXPECT_EQ(Sysctl::integerOrZero("n", source), c.orZero);
    }
}

TEST(SysctlTest, LinuxSourceMatchesThisMachine) {
    EXPECT_EQ(Sysctl::string("kern.ostype"), "Linux");
    EXPECT_EQ(Sysctl::integer("hw.ncpu"), static_cast<std::int64_t>(std::thread::hardware_concurrency()));
    EXPECT_TRUE(Sysctl::string("kern.osrelease").has_value());
    EXPECT_FALSE(Sysctl::integer("hw.no.such.fact").has_value());
}

}  // namespace
}  // namespace corvane
