// The words refusals quote from outside input: bytes shown escaped and cut, an entry that is not a
// regular file named for what it is, a date outside the supported years naming the range, and a
// JSON number read into a member by the strict reader's rules (a negative count or a fraction is
// refused, never wrapped or cut).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/EntryKind.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/DateExpectation.hpp"
#include "platform/json/DateText.hpp"
#include "platform/json/StrictValue.hpp"
#include "platform/text/EscapedExcerpt.hpp"

namespace corvane {
namespace {

TEST(EscapedExcerpt, ShowsPrintableASCIIAndEscapesEverythingElse) {
    // The limit is inclusive: 4 bytes at limit 4 are shown whole, while 40 bytes at limit 8 show
    // eight and an ellipsis. The NUL case passes its length, 5, because a string built from the
    // bare literal would stop at the NUL. A backslash is doubled so that literal text such as \x41
    // cannot be mistaken for an escaped byte.
    const struct {
        const char* name;
        std::string bytes;
        std::size_t limit;
        const char* shown;
    } cases[] = {
        {"plain", "CRVNTIL1", 32, "CRVNTIL1"},
        {"terminal escape", "\x1b[31mred", 32, "\\x1B[31mred"},
        {"line feed and NUL", std::string("a\nb\0c", 5), 32, "a\\x0Ab\\x00c"},
        {"non-ASCII", "\xC3\xA9\xFF", 32, "\\xC3\\xA9\\xFF"},
        {"backslash doubled", "a\\x41", 32, "a\\\\x41"},
        {"cut with an ellipsis", std::string(40, 'z'), 8, "zzzzzzzz…"},
        {"exactly the limit", "abcd", 4, "abcd"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapedExcerpt(c.bytes, c.limit), c.shown) << c.name;
}

TEST(NotARegularFile, NamesWhatIsThere) {
    TemporaryFolder folder;
    std::ofstream(folder.file("file")) << "x";
    ::mkdir(folder.file("folder").c_str(), 0700);
    ASSERT_EQ(::mkfifo(folder.file("fifo").c_str(), 0600), 0);
    // The link points at a device, but the expected reason names the link: the entry itself is
    // examined, not its target.
    ASSERT_EQ(::symlink("/dev/zero", folder.file("zero").c_str()), 0);
    // nullopt means there is nothing to object to, which holds only for the regular file.
    const std::map<std::string, std::optional<std::string>> expected{
        {"file", std::nullopt},
        {"folder", "is a folder, not a regular file"},
        {"fifo", "is a FIFO, not a regular file"},
        {"zero", "is a symbolic link"},
        {"missing", "is missing"},
    };
    for (const auto& [name, reason] : expected) EXPECT_EQ(notARegularFileReason(folder.file(name)), reason) << name;
}

TEST(DateExpectation, NamesTheSupportedYearsForADateOutsideThem) {
    // The range is named only when the year is the problem. Month 13 of 2026 lies within the
    // supported years, so it gets the plain expectation, and year 0001 is quoted with its zeros.
    const struct {
        const char* text;
        std::string expectation;
    } cases[] = {
        {"9999-01-01T00:00:00Z", "an ISO-8601 date with a year from 1678 to 2261 (not 9999)"},
        {"0001-01-01T00:00:00Z", "an ISO-8601 date with a year from 1678 to 2261 (not 0001)"},
        {"2026-13-01T00:00:00Z", "an ISO-8601 date"},
        {"yesterday", "an ISO-8601 date"},
        {"2026-03-01", "an ISO-8601 date"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parseISO8601(c.text)) << c.text;
        EXPECT_EQ(iso8601Expectation(c.text, "an ISO-8601 date"), c.expectation) << c.text;
    }
    // The first and last second of the named range do parse. The clock reaches slightly further at
    // both ends, but 1678 and 2261 are the outermost years it covers in full.
    EXPECT_TRUE(parseISO8601("1678-01-01T00:00:00Z"));
    EXPECT_TRUE(parseISO8601("2261-12-31T23:59:59Z"));
}

struct StrictValueCase {
    const char* name;
    std::string document;
    bool refused;
};

template <class T>
void expectStrictValues(const std::vector<StrictValueCase>& cases) {
    for (const auto& c : cases) {
        // The ordinary parser accepts all these documents, so any refusal comes from strictValue.
        // The value is declared before the reader built on it and so outlives it.
        const nlohmann::json json = nlohmann::json::parse(c.document);
        const StrictReader reader(json);
        bool refused = false;
        try {
            (void)strictValue<T>(reader);
        } catch (const StrictReadError& error) {
            refused = true;
            // Searching backward from position 0 can match only at the start, so this checks that
            // the message begins with the root path "$".
            EXPECT_EQ(std::string(error.what()).rfind("$", 0), 0u) << c.name << ": " << error.what();
        }
        EXPECT_EQ(refused, c.refused) << c.name;
    }
}

TEST(StrictValue, ReadsEachKindByTheStrictRules) {
    // 3.0 has no fractional part and is accepted as 3. -1 must be refused, since wrapping would
    // turn it into 18446744073709551615.
    expectStrictValues<std::uint64_t>({{"whole", "7", false},
                                       {"whole float", "3.0", false},
                                       {"negative", "-1", true},
                                       {"fraction", "1.5", true},
                                       {"text", "\"7\"", true},
                                       {"boolean", "true", true}});
    // 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed
    // one, whose maximum is 9223372036854775807.
    expectStrictValues<std::int64_t>(
        {{"negative", "-1", false}, {"fraction", "1.5", true}, {"beyond 64 bits", "18446744073709551615", true}});
    // 4294967296 is 2^32, which would become 0 if it were cut to its low 32 bits.
    expectStrictValues<std::int32_t>({{"in range", "-5", false}, {"beyond 32 bits", "4294967296", true}});
    expectStrictValues<double>({{"fraction", "1.5", false}, {"whole", "2", false}, {"text", "\"x\"", true}});
    expectStrictValues<bool>({{"true", "true", false}, {"one", "1", true}});
    expectStrictValues<std::vector<std::int64_t>>(
        {{"ids", "[1, 2, 3]", false}, {"one fraction", "[1, 2.5]", true}, {"not a list", "{}", true}});
    // null is accepted for an optional, but any other value still follows the rules of the inner
    // type.
    expectStrictValues<std::optional<std::uint64_t>>({{"null", "null", false}, {"negative", "-3", true}});
    expectStrictValues<std::map<std::string, std::int64_t>>(
        {{"counts", "{\"prefill\": 3}", false}, {"fraction", "{\"decode\": 0.5}", true}});

    const nlohmann::json json = nlohmann::json::parse(R"({"count": -1, "ids": [1, 1.5]})");
    const StrictReader reader(json);
    std::uint64_t count = 0;
    try {
        readStrictMember(reader, "count", count);
        ADD_FAILURE() << "-1 was read as a count";
    } catch (const StrictReadError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("$.count:", 0), 0u) << error.what();
    }
    std::vector<std::int64_t> ids;
    try {
        readStrictMember(reader, "ids", ids);
        ADD_FAILURE() << "1.5 was read as an id";
    } catch (const StrictReadError& error) {
        // List positions count from 0, so the second element, 1.5, is reported as [1]. The path
        // joins the member name and the index.
        EXPECT_EQ(std::string(error.what()).rfind("$.ids[1]:", 0), 0u) << error.what();
    }
    // Starts with a value so that the check below proves a missing member clears the target
    // instead of leaving it alone.
    std::optional<std::uint64_t> absent = 4;
    readStrictOptionalMember(reader, "missing", absent);
    EXPECT_FALSE(absent);
}

}  // namespace
}  // namespace corvane
