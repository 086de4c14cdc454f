// A stated price's list of terms: the total, the first term that leaves 64 bits refused by name,
// and the terms, the refusal and the line as the families' plans print them.
#include "runners/admission/StatedMemoryPrice.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace corvane {
namespace {

// The total hands its overflow sentence to this function, which must not return; throwing lets the
// test read the text.
[[noreturn]] void refuseStatedPriceForTest(const std::string& text) { throw std::runtime_error(text); }

// The second string of a term is the label that the printed list uses. The flag on the first term
// adds the exact byte count after the rounded size; the second term leaves it out and prints the
// rounded size alone.
StatedMemoryPrice twoTerms(std::uint64_t first, std::uint64_t second) {
    return {"V9", 12, 3, "", {{"resident memory", "resident at admission", first, true}, {"pool", "pool", second}}};
}

TEST(StatedMemoryPrice, TheTotalIsEveryTermAndAnOverflowNamesTheTermThatCausedIt) {
    EXPECT_EQ(twoTerms(1'000, 24).total(refuseStatedPriceForTest), 1'024u);
    EXPECT_EQ(StatedMemoryPrice{}.total(refuseStatedPriceForTest), 0u);
    // The largest 64-bit value plus 0 still fits, while plus 1 would wrap to 0. The second term
    // causes that, so the refusal names the pool.
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(twoTerms(most, 0).total(refuseStatedPriceForTest), most);
    try {
        (void)twoTerms(most, 1).total(refuseStatedPriceForTest);
        FAIL() << "an overflowing total was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "V9 pool makes the stated memory requirement exceed UInt64.max");
    }
}

TEST(StatedMemoryPrice, TheRefusalAndTheLineStateTheTermsTheRequestAndThePasses) {
    // The required 5'000 bytes are passed in and are not the sum of these terms, so the texts show
    // the caller's figure: 5000 / 1024 is 4.88, printed as 4.9 KiB.
    StatedMemoryPrice price = twoTerms(2'048, 3u << 20);
    EXPECT_EQ(price.text(), "resident at admission 2.0 KiB (2048 bytes), pool 3.0 MiB");
    EXPECT_EQ(price.refusal(5'000, 4'096),
              "the prompt of 12 tokens with a reply of 3 tokens needs 4.9 KiB (5000 bytes) at this scale "
              "(resident at admission 2.0 KiB (2048 bytes), pool 3.0 MiB) against the budget of 4.0 KiB (4096 bytes)");
    // The text starts with a space because it is joined directly to the words before it; left
    // empty, as above, it leaves no trace in the sentence.
    price.passes = " in prefill passes of 4 ids";
    EXPECT_EQ(price.line(5'000),
              "V9 stated memory plan: resident at admission 2.0 KiB (2048 bytes), pool 3.0 MiB; required 4.9 KiB "
              "(5000 bytes) for 12 prompt tokens and 3 new tokens in prefill passes of 4 ids");
    EXPECT_NE(price.refusal(5'000, 4'096).find("at this scale in prefill passes of 4 ids (resident"),
              std::string::npos);
}

}  // namespace
}  // namespace corvane
