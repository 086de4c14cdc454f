// The key table of a record of members of any kind: an absent optional left out of the JSON and a
// present one written, the record read back the same, a missing or null optional read as absent,
// and the first key in the table's order that is missing or of another kind named in the refusal.
#include "runners/documents/RecordKeys.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Entry {
    std::string name;
    std::optional<std::int64_t> rank;
    std::vector<std::uint64_t> sizes;
    std::optional<std::vector<double>> seconds;
    bool done = false;
    bool operator==(const Entry&) const = default;
};

const auto& entryKeys() {
    static const RecordKeys keys{
        recordKey("name", &Entry::name),       recordKey("rank", &Entry::rank), recordKey("sizes", &Entry::sizes),
        recordKey("seconds", &Entry::seconds), recordKey("done", &Entry::done),
    };
    return keys;
}

TEST(RecordKeys, AnAbsentOptionalIsLeftOutAndTheRecordReadsBack) {
    const Entry entries[] = {
        {"all", -3, {1, UINT64_MAX}, std::vector<double>{0.5}, true},
        {"bare", std::nullopt, {}, std::nullopt, false},
    };
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        nlohmann::ordered_json ordered;
        entryKeys().encode(ordered, entry);
        EXPECT_EQ(ordered.contains("rank"), entry.rank.has_value());
        EXPECT_EQ(ordered.contains("seconds"), entry.seconds.has_value());
        nlohmann::json plain;
        entryKeys().encode(plain, entry);
        EXPECT_EQ(entryKeys().decode(StrictReader(plain)), entry);
    }
    nlohmann::ordered_json ordered;
    entryKeys().encode(ordered, entries[0]);
    EXPECT_EQ(ordered.dump(),
              R"({"name":"all","rank":-3,"sizes":[1,18446744073709551615],"seconds":[0.5],"done":true})");
}

TEST(RecordKeys, AMissingOrNullOptionalIsAbsentAndTheFirstFailingKeyIsNamed) {
    struct Case {
        const char* name;
        const char* json;
        const char* refusal;  // the reader's text, or null when the record reads
    };
    const Case cases[] = {
        {"optionals missing", R"({"name":"a","sizes":[2],"done":true})", nullptr},
        {"optionals null", R"({"name":"a","rank":null,"sizes":[2],"seconds":null,"done":true})", nullptr},
        {"first missing before a later one", R"({"sizes":[2]})", "$.name: missing"},
        {"last missing", R"({"name":"a","sizes":[2]})", "$.done: missing"},
        {"element out of range", R"({"name":"a","sizes":[-1],"done":true})", "$.sizes[0]: expected unsigned integer"},
        {"optional of another kind", R"({"name":"a","rank":1.5,"sizes":[2],"done":true})", "$.rank: expected integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json json = nlohmann::json::parse(c.json);
        try {
            const Entry entry = entryKeys().decode(StrictReader(json));
            EXPECT_EQ(c.refusal, nullptr);
            EXPECT_EQ(entry, (Entry{"a", std::nullopt, {2}, std::nullopt, true}));
        } catch (const StrictReadError& error) {
            ASSERT_NE(c.refusal, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace corvane
