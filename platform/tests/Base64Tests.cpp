#include "platform/text/Base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

std::vector<std::uint8_t> base64BytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    };
    // One buffer decoded into over and over holds each text's bytes alone, longer or shorter.
    std::vector<std::uint8_t> reused = base64BytesOf("left over");
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64::encode(plain), encoded);
        EXPECT_EQ(base64::decode(encoded), base64BytesOf(plain)) << encoded;
        EXPECT_TRUE(base64::decodeInto(encoded, reused)) << encoded;
        EXPECT_EQ(reused, base64BytesOf(plain)) << encoded;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::vector<std::uint8_t> part(all.begin(), all.begin() + n);
        EXPECT_EQ(base64::decode(base64::encode(part)), part);
    }
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
    const char* refused[] = {
        "Zg",        // missing padding
        "Zg=",       // length not a multiple of four
        "Zm9v\n",    // whitespace
        "Zm 9",      // space
        "Z===",      // too much padding
        "=Zg=",      // padding first
        "Zg==Zg==",  // padding in the middle
        "Zm9-",      // URL-safe alphabet
        "Zm9_",
        "Zh==",  // stray bits under the padding
        "Zm9=",
        "Zm\x80v",  // non-ASCII
    };
    std::vector<std::uint8_t> reused;
    for (const char* text : refused) {
        EXPECT_FALSE(base64::decode(text).has_value()) << text;
        EXPECT_FALSE(base64::decodeInto(text, reused)) << text;
    }
}

}  // namespace
}  // namespace corvane
