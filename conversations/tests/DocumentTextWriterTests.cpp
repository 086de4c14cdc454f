/*
 * Checks the text DocumentTextWriter produces against jsonText with pretty layout and escaped
 * slashes, which serves as the reference. Each value goes through a fresh writer, so no state
 * carries over from one case to the next. One test walks a table of whole values, one slides a
 * special byte through a long run, and the last takes the text of a single string written
 * directly.
 */
#include <string>

#include <gtest/gtest.h>

#include "conversations/documents/DocumentTextWriter.hpp"
#include "platform/json/JSONText.hpp"

namespace corvane {
namespace {

struct WriterTextCase {
    const char* name;
    nlohmann::json value;
    std::size_t reserve;
};

std::string writerTextOf(const nlohmann::json& value, std::size_t reserve) {
    DocumentTextWriter writer(reserve);
    writer.value(value);
    return writer.take();
}

// Wraps the leaf in objects at even steps and arrays at odd ones. Depth 40 ends at step 39, so the
// outermost value is an array and the leaf sits under 20 of each.
nlohmann::json writerNested(int depth) {
    nlohmann::json value = "leaf/";
    for (int i = 0; i < depth; ++i)
        value = i % 2 == 0 ? nlohmann::json::array({1, value}) : nlohmann::json{{"k", value}};
    return value;
}

TEST(DocumentTextWriter, WritesTheLibrarysPrettyFormWithSlashesEscaped) {
    std::string everyControl;
    // Appending byte by byte keeps the NUL, at which a string built from a plain literal would
    // end.
    for (int byte = 0; byte < 0x20; ++byte) everyControl += static_cast<char>(byte);
    const WriterTextCase cases[] = {
        {"empty string", "", 0},
        {"escapes at both ends and in a row", "\"a\\\\b//c\"", 0},
        {"every control byte", everyControl + "x\x7f", 0},
        {"valid UTF-8 copied as is", "caf\xc3\xa9 \xe2\x82\xac / \xf0\x9f\x98\x80", 0},
        {"invalid UTF-8 replaced", std::string("ok \xff / \xc3", 7), 0},
        {"long text grows past a small reserve", std::string(5000, 'x') + "/" + std::string(5000, 'y'), 16},
        {"empty containers", nlohmann::json{{"a", nlohmann::json::array()}, {"b", nlohmann::json::object()}}, 0},
        {"numbers", nlohmann::json::array({0, -1, 18446744073709551615ull, -9223372036854775807ll - 1, 0.25, 1e20}), 1},
        {"indentation deeper than one copied piece", writerNested(40), 0},
        {"keys plain, escaped, long, non-ASCII and empty",
         nlohmann::json{{"", 1},
                        {"plain", 2},
                        {"a/b", 3},
                        {"q\"", 4},
                        {std::string(40, 'k'), 5},
                        {std::string(32, 'm'), 6},
                        {"caf\xc3\xa9", 7}},
         0},
    };
    for (const WriterTextCase& c : cases) {
        EXPECT_EQ(writerTextOf(c.value, c.reserve), jsonText(c.value, {.pretty = true, .escapeSlashes = true}))
            << c.name;
    }
}

TEST(DocumentTextWriter, EscapesASpecialByteAtEveryOffsetOfALongRun) {
    const std::string specials[] = {"\"", "\\", "/", "\x01", "\x1f", "\x7f", " ", "~", "\xc3\xa9", "\xff"};
    for (const std::string& special : specials) {
        for (std::size_t offset = 0; offset < 20; ++offset) {
            // There are always 19 filler bytes, so offset 0 puts the special first and offset 19
            // puts it last.
            const std::string text = std::string(offset, 'p') + special + std::string(19 - offset, 'q');
            EXPECT_EQ(writerTextOf(text, 0), jsonText(nlohmann::json(text), {.pretty = true, .escapeSlashes = true}))
                << "byte " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at offset " << offset;
        }
    }
}

TEST(DocumentTextWriter, TakeReturnsOnlyTheWrittenText) {
    DocumentTextWriter writer(1024);
    writer.string("a");
    EXPECT_EQ(writer.take(), "\"a\"");
}

}  // namespace
}  // namespace corvane
