/*
 * Checks that Uuid generates random version 4 values, parses and prints the canonical form, and
 * works as a key in ordered and hashed sets.
 */
#include "platform/text/Uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <unordered_set>

namespace corvane {
namespace {

TEST(Uuid, RandomIsVersion4UpperCaseCanonical) {
    // The fixed 4 is the version digit, and [89AB] are the digits whose top two bits are 10, the
    // variant.
    const std::regex canonical("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid id = Uuid::random();
        EXPECT_TRUE(std::regex_match(id.text(), canonical)) << id.text();
        EXPECT_EQ(Uuid::parse(id.text()), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesEitherCaseAndRefusesEverythingElse) {
    const auto parsed = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(parsed->lowercaseText(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // Bytes follow the order of the text: the first pair is byte 0, the last pair byte 15.
    EXPECT_EQ(parsed->bytes()[0], 0xE6);
    EXPECT_EQ(parsed->bytes()[15], 0x5F);
    EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");

    // The entries with an underscore, a G or a trailing space have the proper 36 characters, so a
    // check of length alone would accept them.
    const char* refused[] = {
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",        // no dashes
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // short
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",   // long
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
        "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",    // wrong separator
        "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",    // not hex
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",
    };
    for (const char* text : refused) EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    // Equal values must hash alike: the repeated one collapses, and the all-zero default makes the
    // second element.
    std::unordered_set<Uuid> hashed{*parsed, *parsed, Uuid()};
    EXPECT_EQ(hashed.size(), 2u);
}

}  // namespace
}  // namespace corvane
