/*
 * Fills a byte-string table, then reads it back by key and by entry index. Entries are numbered in
 * insertion order, so a loop counter serves as the expected index in both tests.
 */
#include "tokenizers/bpe/ByteStringTable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::bpe {
namespace {

// Strings that share prefixes, embed zero bytes or are empty: each must be found as itself only.
TEST(ByteStringTableTest, FindsEachStringAsItselfAndKeepsTheFirstValue) {
    // The zero-byte keys use the count constructor because a C string literal would stop at its
    // first zero. The last two keys share eight bytes and differ in the ninth.
    const std::vector<std::string> keys{
        "", "a", "ab", std::string(1, '\0'), std::string(2, '\0'), "abcdefgh", "abcdefghi", "abcdefgh\xF8"};
    ByteStringTable table;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto [entry, added] = table.insert(keys[i], static_cast<std::int64_t>(i) * 10);
        EXPECT_TRUE(added) << i;
        EXPECT_EQ(entry, i);
    }
    // Inserting "ab" again returns its old entry 2, and the loop below still expects value 20, not
    // 99.
    const auto [entry, added] = table.insert("ab", 99);
    EXPECT_FALSE(added);
    EXPECT_EQ(entry, 2u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::int64_t* value = table.findValue(keys[i]);
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(*value, static_cast<std::int64_t>(i) * 10);
        EXPECT_EQ(table.bytesAt(i), keys[i]);
    }
    // "abc" and three zero bytes extend stored keys without being stored themselves.
    EXPECT_EQ(table.findValue("abc"), nullptr);
    EXPECT_EQ(table.findValue(std::string(3, '\0')), nullptr);
    EXPECT_EQ(table.longestBytes(), 9u);
}

// Growing from the smallest index past many doublings loses nothing.
TEST(ByteStringTableTest, GrowsWithoutLosingEntries) {
    ByteStringTable table;
    for (int i = 0; i < 20000; ++i) table.insert("k" + std::to_string(i), i);
    ASSERT_EQ(table.size(), 20000u);
    for (int i = 0; i < 20000; ++i) {
        const std::size_t entry = table.find("k" + std::to_string(i));
        ASSERT_EQ(entry, static_cast<std::size_t>(i));
        EXPECT_EQ(table.valueAt(entry), i);
    }
    EXPECT_EQ(table.find("k20000"), ByteStringTable::noEntry);
}

}  // namespace
}  // namespace corvane::bpe
