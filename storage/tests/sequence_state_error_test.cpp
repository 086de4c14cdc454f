/*
 * Pins the exact wording of sequence-state errors, their equality by case and payload, and their
 * place under std::runtime_error. The store tests build their expected errors with the same
 * factory functions, so a change of wording or of argument order has to be matched here.
 */
#include "storage/sequence_state/SequenceStateError.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using E = SequenceStateError;

TEST(SequenceStateErrorTest, EveryCaseHasItsText) {
    // Argument order matters: shortFile takes the needed length before the held one, so (4096,
    // 100) reads "holds 100 bytes" and "needs 4096". bindingMismatch takes the found value before
    // the expected one.
    const struct {
        E error;
        const char* text;
    } cases[] = {
        {E::unknownCodec("kv", "raw", 2), "stream kv: codec raw version 2 is not known to this build"},
        {E::unknownPolicy("kv", "keep-all", 0), "stream kv: policy keep-all version 0 is not known to this build"},
        {E::unsupportedParameters("kv", "codec", "raw", "takes no parameters; given [\"a\"]"),
         "stream kv: codec raw takes no parameters; given [\"a\"]"},
        {E::unknownFormatVersion("/s/kv.records", 7, 1),
         "/s/kv.records: format version 7 is not known to this build (it reads 1)"},
        {E::malformed("configuration", "a record needs 1 to 16 components with distinct names"),
         "configuration: a record needs 1 to 16 components with distinct names"},
        {E::shortFile("/s/kv.digests", 4096, 100), "/s/kv.digests holds 100 bytes; its committed length needs 4096"},
        {E::digestMismatch("kv", 3), "stream kv: block 3 does not match its digest"},
        {E::chainMismatch("kv", 48), "stream kv: the digest chain at 48 records is not the manifest's"},
        {E::bindingMismatch("model", "absent", "m1"), "binding model is absent, expected m1"},
        {E::configurationMismatch("*", "streams", "are [\"a\"], expected [\"b\"]"),
         "stream *: streams are [\"a\"], expected [\"b\"]"},
        {E::invalidOperation("cannot append -1 positions"), "cannot append -1 positions"},
        {E::arithmeticOverflow("one record's bytes"), "one record's bytes does not fit in a 64-bit integer"},
    };
    for (const auto& c : cases) {
        // The text is reachable through the exception and through describe() on its case, and both
        // have to agree.
        EXPECT_EQ(std::string(c.error.what()), c.text);
        EXPECT_EQ(E::describe(c.error.errorCase()), c.text);
    }
}

TEST(SequenceStateErrorTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(E::malformed("configuration", "a"), E::malformed("configuration", "a"));
    EXPECT_FALSE(E::malformed("configuration", "a") == E::malformed("configuration", "b"));
    // Stream name and number are equal here, so the case alone must tell the two errors apart.
    EXPECT_FALSE(E::digestMismatch("kv", 1) == E::chainMismatch("kv", 1));
    // The same two numbers in swapped roles are a different payload.
    EXPECT_FALSE(E::shortFile("f", 1, 2) == E::shortFile("f", 2, 1));
}

TEST(SequenceStateErrorTest, IsARuntimeError) {
    try {
        // If the error did not derive from std::runtime_error, it would escape this try block and
        // fail the test.
        throw E::invalidOperation("the store has no stream x");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the store has no stream x");
    }
}

}  // namespace
}  // namespace corvane
