// The key table of a record of numbers: written in the table's order with both JSON kinds, read
// back to the same record, optional keys missing or null read as 0, and the first required key that
// is missing or of another type named in the refusal, in the table's order.
#include "runners/documents/NumberRecordKeys.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Figures {
    std::uint64_t bytes = 0;
    std::int64_t count = 0;
    std::uint64_t spare = 0;
    std::uint64_t last = 0;
    bool operator==(const Figures&) const = default;
};

const NumberRecordKeys<Figures> figureKeys({
    {"bytes", &Figures::bytes},
    {"count", &Figures::count},
    {"spare", &Figures::spare, true},
    {"last", &Figures::last},
});

TEST(NumberRecordKeys, WritesTheTableOrderAndReadsTheSameRecordBack) {
    const Figures figures{UINT64_MAX, -7, 3, 1};
    nlohmann::ordered_json ordered;
    figureKeys.encode(ordered, figures);
    EXPECT_EQ(ordered.dump(), R"({"bytes":18446744073709551615,"count":-7,"spare":3,"last":1})");
    nlohmann::json plain;
    figureKeys.encode(plain, figures);
    EXPECT_EQ(figureKeys.decode(StrictReader(plain)), figures);
}

TEST(NumberRecordKeys, AMissingOptionalKeyIsZeroAndTheFirstFailingRequiredKeyIsNamed) {
    struct Case {
        const char* name;
        const char* json;
        const char* refusal;  // the reader's text, or null when the record reads
    };
    const Case cases[] = {
        {"optional missing", R"({"bytes":1,"count":2,"last":4})", nullptr},
        {"optional null", R"({"bytes":1,"count":2,"spare":null,"last":4})", nullptr},
        {"count missing before last", R"({"bytes":1})", "$.count: missing"},
        {"last missing", R"({"bytes":1,"count":2})", "$.last: missing"},
        {"negative bytes", R"({"bytes":-1,"count":2,"last":4})", "$.bytes: expected unsigned integer"},
        {"optional of another type", R"({"bytes":1,"count":2,"spare":"3","last":4})",
         "$.spare: expected unsigned integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json json = nlohmann::json::parse(c.json);
        try {
            const Figures figures = figureKeys.decode(StrictReader(json));
            EXPECT_EQ(c.refusal, nullptr);
            EXPECT_EQ(figures, (Figures{1, 2, 0, 4}));
        } catch (const StrictReadError& error) {
            ASSERT_NE(c.refusal, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace corvane
