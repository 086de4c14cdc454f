/*
 * Checks scanBoundedJSON in two ways: by the order and kind of the events it sends to a
 * JSONEventHandler, and by whether it accepts the same texts as parseBoundedJSON. EventLog
 * collects the events of a scan as words that can be compared as a list. The acceptance cases
 * carry no expected verdict, because the result of the parse is the reference for the scan.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/BoundedJSONParse.hpp"

namespace corvane {
namespace {

// Writes every event as a short word, so a sequence reads as text.
class EventLog final : public JSONEventHandler {
public:
    std::vector<std::string> events;
    void startObject() override { events.push_back("{"); }
    void endObject() override { events.push_back("}"); }
    void startArray() override { events.push_back("["); }
    void endArray() override { events.push_back("]"); }
    // The view is copied into a string of its own, so the log does not depend on the scanner's
    // buffer after the call returns.
    void key(std::string_view name) override { events.push_back("key " + std::string(name)); }
    void string(std::string_view text) override { events.push_back("string " + std::string(text)); }
    void boolean(bool flag) override { events.push_back(flag ? "true" : "false"); }
    void integer(std::int64_t value) override { events.push_back("integer " + std::to_string(value)); }
    void unsignedInteger(std::uint64_t value) override { events.push_back("unsigned " + std::to_string(value)); }
    // Drops the value, which keeps number formatting out of the comparison; the test shows that
    // 2.5 arrives as a float, not that its value is right.
    void floating(double) override { events.push_back("float"); }
    void null() override { events.push_back("null"); }
};

TEST(BoundedJSONEvents, ReportsValuesInTextOrder) {
    EventLog log;
    ASSERT_TRUE(scanBoundedJSON(R"({"a":[1,-2,2.5,"x\/y"],"b":{"c":null,"d":true},"\u0069d":false})", log));
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"{", "key a", "[", "unsigned 1", "integer -2", "float", "string x/y", "]",
                                        "key b", "{", "key c", "null", "key d", "true", "}", "key id", "false", "}"}));
}

struct AcceptanceCase {
    std::string name;
    std::string text;
};

// GoogleTest calls this to print a parameter. The name stands for the text, which may be a long
// run of brackets or invalid UTF-8.
void PrintTo(const AcceptanceCase& value, std::ostream* out) { *out << value.name; }

class BoundedJSONEventsAcceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(BoundedJSONEventsAcceptance, AcceptsExactlyWhatTheBoundedParseAccepts) {
    bool parses = true;
    try {
        (void)parseBoundedJSON<nlohmann::json>(GetParam().text);
    } catch (const std::exception&) {
        parses = false;
    }
    EventLog log;
    // Compares the verdict alone; events logged before a refusal are not looked at.
    EXPECT_EQ(scanBoundedJSON(GetParam().text, log), parses);
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation. TrailingNul gives its length of 3 because a plain literal would end at the NUL and
// test "{}" instead.
INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedJSONEventsAcceptance,
    ::testing::Values(AcceptanceCase{"Object", R"({"a":1})"}, AcceptanceCase{"Scalar", "3"},
                      AcceptanceCase{"Empty", ""}, AcceptanceCase{"TrailingBytes", R"({"a":1} x)"},
                      AcceptanceCase{"TwoValues", R"({}{})"}, AcceptanceCase{"CutShort", R"({"a":)"},
                      AcceptanceCase{"TrailingNul", std::string("{}\0", 3)}, AcceptanceCase{"InvalidUtf8", "\"\xff\""},
                      AcceptanceCase{"RawControlInString", "\"a\x01\""}, AcceptanceCase{"NumberOverflow", "1e999"},
                      AcceptanceCase{"HugeInteger", "184467440737095516150"}, AcceptanceCase{"Comment", "/* c */ 1"},
                      AcceptanceCase{"AtTheDepthLimit",
                                     std::string(maximumJSONDepth, '[') + std::string(maximumJSONDepth, ']')},
                      AcceptanceCase{"PastTheDepthLimit",
                                     std::string(maximumJSONDepth + 1, '[') + std::string(maximumJSONDepth + 1, ']')}),
    [](const ::testing::TestParamInfo<AcceptanceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
