/*
 * Checks how a build states which Qwen4 tokenizer file it supports and how a candidate file is
 * held against that statement. Configuration strings are first parsed into an identity of optional
 * size and optional SHA-256; the identity then either accepts a file entry or returns a message
 * saying why not. The last test ties the values the tokenizer publishes to the configured identity
 * of the running build.
 */
#include "tokenizers/qwen4/Qwen4TokenizerFile.hpp"

#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace corvane {
namespace {

// 64 lowercase hexadecimal digits, the length of a SHA-256 digest. The cases below vary it by case
// and by length.
const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ConfigurationCase {
    std::string name;
    std::string byteCount;
    std::string sha256;
    // What parsing should give. A value that is absent or malformed shows up as an empty optional,
    // not as an error.
    Qwen4TokenizerFileIdentity identity;
};
void PrintTo(const ConfigurationCase& c, std::ostream* out) { *out << c.name; }

class Qwen4TokenizerFileConfigurationTest : public testing::TestWithParam<ConfigurationCase> {};

TEST_P(Qwen4TokenizerFileConfigurationTest, ReadsOnlyWellFormedValues) {
    EXPECT_EQ(Qwen4TokenizerFileIdentity::fromConfiguration(GetParam().byteCount, GetParam().sha256),
              GetParam().identity);
}

// The two values are read independently, so a bad one leaves the other in place.
// 18446744073709551615 is the largest 64-bit unsigned value and is kept; one more overflows and
// gives no byte count, while the digest beside it survives. The digest has to be lowercase and
// full length: substr(1) leaves 63 digits and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4TokenizerFileConfigurationTest,
    testing::Values(ConfigurationCase{"unset", "", "", {}},
                    ConfigurationCase{"both", "7231442", digest, {7231442, digest}},
                    ConfigurationCase{"largestByteCount", "18446744073709551615", "", {18446744073709551615ull, {}}},
                    ConfigurationCase{"byteCountOverflows", "18446744073709551616", digest, {std::nullopt, digest}},
                    ConfigurationCase{"byteCountSigned", "+12", "", {}},
                    ConfigurationCase{"byteCountNotDecimal", "12kB", "", {}},
                    ConfigurationCase{"digestInCapitals",
                                      "1",
                                      "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
                                      {1, std::nullopt}},
                    ConfigurationCase{"digestTooShort", "1", digest.substr(1), {1, std::nullopt}}),
    [](const testing::TestParamInfo<ConfigurationCase>& info) { return info.param.name; });

struct EntryCase {
    std::string name;
    Qwen4TokenizerFileIdentity supported;
    std::string fileName;
    std::uint64_t byteCount;
    std::string sha256;
    // Empty when the file is accepted, otherwise the exact message.
    std::optional<std::string> refusal;
};
void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class Qwen4TokenizerFileEntryTest : public testing::TestWithParam<EntryCase> {};

TEST_P(Qwen4TokenizerFileEntryTest, MatchesOnlyTheConfiguredFile) {
    const EntryCase& c = GetParam();
    EXPECT_EQ(c.supported.refusal(c.fileName, c.byteCount, c.sha256), c.refusal);
}

const Qwen4TokenizerFileIdentity fixture{1000, digest};
// Shared by the unset and the half-set identity: with either value missing, no file can match,
// even one whose size agrees.
const std::string unsetMessage =
    "this build does not name a supported Qwen4 tokenizer file; configure it with "
    "CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT and CORVANE_QWEN4_TOKENIZER_FILE_SHA256";

// Each mismatch case changes one field of the accepted entry, so its message can be traced to that
// field. With 999 bytes against a supported 1000, the name and digest still match and only the
// size is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4TokenizerFileEntryTest,
    testing::Values(
        EntryCase{"matches", fixture, "tiktoken.model", 1000, digest, std::nullopt},
        EntryCase{"unsetRefusesEverything", {}, "tiktoken.model", 1000, digest, unsetMessage},
        EntryCase{"halfSetRefusesEverything", {1000, std::nullopt}, "tiktoken.model", 1000, digest, unsetMessage},
        EntryCase{"otherFileName", fixture, "tokenizer.json", 1000, digest,
                  "the Qwen4 tokenizer file is \"tokenizer.json\", not \"tiktoken.model\""},
        EntryCase{"otherSize", fixture, "tiktoken.model", 999, digest,
                  "the Qwen4 tokenizer file states 999 bytes, not the supported 1000"},
        EntryCase{"otherDigest", fixture, "tiktoken.model", 1000, std::string(64, 'f'),
                  "the Qwen4 tokenizer file states SHA-256 " + std::string(64, 'f') + ", not the supported " + digest}),
    [](const testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

// Holds for a configured and an unconfigured build alike, because it compares values with each
// other and not with constants.
TEST(Qwen4TokenizerFileTest, TokenizerPublishesTheConfiguredValues) {
    EXPECT_EQ(Qwen4Tokenizer::tokenizerFileByteCount(), Qwen4TokenizerFileIdentity::configured().byteCount);
    EXPECT_EQ(Qwen4Tokenizer::tokenizerFileSHA256(), Qwen4TokenizerFileIdentity::configured().sha256);
    // A build either names the file completely or not at all.
    EXPECT_EQ(Qwen4TokenizerFileIdentity::configured().byteCount.has_value(),
              Qwen4TokenizerFileIdentity::configured().sha256.has_value());
}

}  // namespace
}  // namespace corvane
