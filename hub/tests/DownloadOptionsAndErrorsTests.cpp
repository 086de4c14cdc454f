/*
 * Checks which DownloadOptions values are accepted, how retry delays grow, and that options and
 * DownloadError values survive a trip through JSON. Two tables drive most of it: a row carries an
 * input with the exact refusal or message it must produce, and a parameterised test body runs once
 * per row, named after it. The expected refusals spell out field, value as text and allowed range,
 * so rewording a rule means changing its rows here. The remaining tests build their inputs
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "hub/errors/DownloadError.hpp"
#include "hub/options/DownloadOptions.hpp"

namespace corvane {
namespace {

// The separator in range texts, with a space on both sides. It has to be defined above chunkRange,
// because namespace-scope objects in one file are initialised in order of definition.
const std::string ellipsis = " \u2026 ";

// An empty refusal means the options must be accepted; otherwise it is the exact error expected.
struct OptionCase {
    std::string name;
    DownloadOptions options;
    std::optional<DownloadError::InvalidOption> refusal;
};
// GoogleTest prints a failing parameter with this operator. Without it the row would appear as a
// dump of its bytes.
std::ostream& operator<<(std::ostream& out, const OptionCase& c) { return out << c.name; }

// Starts from the defaults and lets the callback change only what a row is about, so a refusal can
// be tied to that change.
DownloadOptions with(const std::function<void(DownloadOptions&)>& change) {
    DownloadOptions options;
    change(options);
    return options;
}

class OptionValidation : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionValidation, RefusesTheFirstBrokenRuleWithItsText) {
    const auto& c = GetParam();
    if (!c.refusal) {
        // An accepted row also pins the return value: the validator hands back options equal to
        // its input. A throw here fails the row as an uncaught exception.
        EXPECT_EQ(validateDownloadOptions(c.options), c.options);
        return;
    }
    try {
        validateDownloadOptions(c.options);
        // Without this line a validator that returned normally would let a refusal row pass with
        // nothing compared.
        FAIL() << "expected a refusal";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error, DownloadError(*c.refusal));
    }
}

// The limits are 1 MiB (2^20 bytes) and 1 GiB (2^30 bytes), and both ends belong to the range.
const std::string chunkRange = "1048576" + ellipsis + "1073741824";
const std::string longAllowed =
    "1 \u2014 parallel chunks within one file would make the part file's length stop meaning 'bytes safely on disk', "
    "which is what resume reads";
// Sits at namespace scope so that a lambda with an empty capture list can use it.
const double inf = std::numeric_limits<double>::infinity();

// Chunk size is probed on both sides of its limits: 1048575 is refused and 1048576 accepted,
// 1073741824 accepted and 1073741825 refused. The last is not a whole number of MiB either, yet
// the range refusal is expected. 1572864 is 1.5 MiB, in range, and breaks only the MiB rule. A
// backoff of -0.0 passes because it compares equal to 0, while NaN is refused with the same text
// as infinity. Row names become test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionValidation,
    ::testing::Values(
        OptionCase{"Defaults", DownloadOptions{}, std::nullopt},
        OptionCase{"SmallestChunk", with([](auto& o) { o.chunkBytes = 1'048'576; }), std::nullopt},
        OptionCase{"LargestChunk", with([](auto& o) { o.chunkBytes = 1'073'741'824; }), std::nullopt},
        OptionCase{"ThreeMiB", with([](auto& o) { o.chunkBytes = 3'145'728; }), std::nullopt},
        OptionCase{"ChunkBelowRange", with([](auto& o) { o.chunkBytes = 1'048'575; }),
                   DownloadError::InvalidOption{"chunkBytes", "1048575", chunkRange}},
        OptionCase{"ChunkZero", with([](auto& o) { o.chunkBytes = 0; }),
                   DownloadError::InvalidOption{"chunkBytes", "0", chunkRange}},
        OptionCase{"ChunkAboveRangeIsRuleOne", with([](auto& o) { o.chunkBytes = 1'073'741'825; }),
                   DownloadError::InvalidOption{"chunkBytes", "1073741825", chunkRange}},
        OptionCase{"HalfMiB", with([](auto& o) { o.chunkBytes = 1'572'864; }),
                   DownloadError::InvalidOption{"chunkBytes", "1572864", "a whole number of MiB"}},
        OptionCase{"NoFiles", with([](auto& o) { o.maximumConcurrentFiles = 0; }),
                   DownloadError::InvalidOption{"maximumConcurrentFiles", "0", "1" + ellipsis + "16"}},
        OptionCase{"NegativeFiles", with([](auto& o) { o.maximumConcurrentFiles = -3; }),
                   DownloadError::InvalidOption{"maximumConcurrentFiles", "-3", "1" + ellipsis + "16"}},
        OptionCase{"SeventeenFiles", with([](auto& o) { o.maximumConcurrentFiles = 17; }),
                   DownloadError::InvalidOption{"maximumConcurrentFiles", "17", "1" + ellipsis + "16"}},
        OptionCase{"TwoChunksPerFile", with([](auto& o) { o.maximumConcurrentChunksPerFile = 2; }),
                   DownloadError::InvalidOption{"maximumConcurrentChunksPerFile", "2", longAllowed}},
        OptionCase{"RuleOneBeforeRuleFour", with([](auto& o) {
                       // Both values are out of bounds, but only the chunkBytes refusal is
                       // expected, which pins the order of the checks.
                       o.chunkBytes = 0;
                       o.maximumConcurrentChunksPerFile = 2;
                   }),
                   DownloadError::InvalidOption{"chunkBytes", "0", chunkRange}},
        OptionCase{"ElevenAttempts", with([](auto& o) { o.retry.maximumAttempts = 11; }),
                   DownloadError::InvalidOption{"retry.maximumAttempts", "11", "1" + ellipsis + "10"}},
        OptionCase{"NegativeZeroBackoff", with([](auto& o) { o.retry.initialBackoff = -0.0; }), std::nullopt},
        OptionCase{"NegativeBackoff", with([](auto& o) { o.retry.initialBackoff = -0.5; }),
                   DownloadError::InvalidOption{"retry.initialBackoff", "-0.5", "a finite value >= 0"}},
        OptionCase{"InfiniteBackoff", with([](auto& o) { o.retry.initialBackoff = inf; }),
                   DownloadError::InvalidOption{"retry.initialBackoff", "inf", "a finite value >= 0"}},
        OptionCase{"NaNBackoff", with([](auto& o) { o.retry.initialBackoff = std::nan(""); }),
                   DownloadError::InvalidOption{"retry.initialBackoff", "nan", "a finite value >= 0"}},
        OptionCase{"ShrinkingMultiplier", with([](auto& o) { o.retry.backoffMultiplier = 0.999; }),
                   DownloadError::InvalidOption{"retry.backoffMultiplier", "0.999", "a finite value >= 1"}},
        OptionCase{"MaximumBelowInitial", with([](auto& o) {
                       // Either value would pass alone; the broken rule is the relation between
                       // them. The refusal names maximumBackoff and quotes the initial backoff,
                       // 5.0, inside the allowed text.
                       o.retry.initialBackoff = 5.0;
                       o.retry.maximumBackoff = 4.0;
                   }),
                   DownloadError::InvalidOption{"retry.maximumBackoff", "4.0",
                                                "a finite value >= retry.initialBackoff (5.0)"}}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST(RetryPolicies, DelaysGrowAndCap) {
    const RetryPolicy policy;
    // The first attempt has no delay. From the second on the default delay doubles from 1, so
    // attempt 5 waits 1 * 2^3 = 8, and attempt 8 would wait 2^6 = 64 but is capped at 60.
    EXPECT_EQ(policy.retryDelay(1), 0.0);
    EXPECT_EQ(policy.retryDelay(2), 1.0);
    EXPECT_EQ(policy.retryDelay(3), 2.0);
    EXPECT_EQ(policy.retryDelay(5), 8.0);
    EXPECT_EQ(policy.retryDelay(8), 60.0);
    // Plain doubling would reach 2^1998 here, which is beyond the range of a double. The answer
    // must still be the cap, not infinity or NaN.
    EXPECT_EQ(policy.retryDelay(2000), 60.0);
    RetryPolicy flat;
    // With a multiplier of 1 the delay never leaves the initial backoff.
    flat.backoffMultiplier = 1.0;
    EXPECT_EQ(flat.retryDelay(7), 1.0);
}

TEST(DownloadOptionsJSON, DefaultsRoundTripWithoutOverride) {
    const DownloadOptions options;
    const nlohmann::json json = options;
    // An unset override is left out of the JSON, not written as null. Decoding takes both forms,
    // as the withNull copy shows.
    EXPECT_FALSE(json.contains("freeSpaceHeadroomOverrideBytes"));
    EXPECT_EQ(DownloadOptions::decode(StrictReader(json)), options);
    nlohmann::json withNull = json;
    withNull["freeSpaceHeadroomOverrideBytes"] = nullptr;
    EXPECT_EQ(DownloadOptions::decode(StrictReader(withNull)), options);
    nlohmann::json missing = json;
    // Decoding does not fall back to the default for a lost retry member; it throws.
    missing["retry"].erase("maximumBackoff");
    EXPECT_THROW(DownloadOptions::decode(StrictReader(missing)), StrictReadError);
}

// Parsed from lower-case text, while the expected messages below show the id in upper case, so
// those rows also pin how a job id is printed.
const DownloadJobID optionsJob{*Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")};

// The error is held as a bare case, so a row can name one of the nested types directly; the test
// body wraps it in a DownloadError.
struct ErrorCase {
    std::string name;
    DownloadError::Case error;
    std::string text;
};
std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }

class DownloadErrorTexts : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DownloadErrorTexts, ReadAsSpecifiedAndRoundTripThroughJSON) {
    const DownloadError error(GetParam().error);
    EXPECT_EQ(std::string(error.what()), GetParam().text);
    // Encoding and decoding must give back an equal error, so one row covers both the text and the
    // JSON form of its kind.
    EXPECT_EQ(DownloadError::decode(StrictReader(nlohmann::json(error))), error);
}

using E = DownloadError;
// Many fields share a type, so a swapped pair would still compile and only the text would show it.
// RevisionMoved takes the pinned revision before the served one, and the size and digest cases
// take the tree's value before the one found: 10 then 9 reads as "is 9 bytes; the tree says 10". A
// volume name adds "on Data" to the space message, and nullopt drops the phrase.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadErrorTexts,
    ::testing::Values(
        ErrorCase{"InvalidOption", E::InvalidOption{"chunkBytes", "1000", chunkRange},
                  "chunkBytes is 1000; allowed: " + chunkRange},
        ErrorCase{"NotWritable", E::DestinationNotWritable{"/d", "no"}, "'/d' is not writable: no"},
        ErrorCase{"ReadOnly", E::DestinationIsReadOnlyVolume{"/d"}, "'/d' is on a volume this build will not write to"},
        ErrorCase{"SpaceWithoutVolume", E::InsufficientFreeSpace{1000, 8589934592ULL, -5, std::nullopt},
                  "needs 1000 bytes plus 8589934592 headroom; -5 available"},
        ErrorCase{"SpaceOnVolume", E::InsufficientFreeSpace{1000, 8589934592ULL, -5, "Data"},
                  "needs 1000 bytes plus 8589934592 headroom on Data; -5 available"},
        ErrorCase{"RevisionMoved", E::RevisionMoved{"aa", "bb", "x.bin"},
                  "'x.bin' was served from bb; the plan is pinned to aa"},
        ErrorCase{"RangeNotSupported", E::RangeNotSupported{"x"},
                  "the server would not serve a byte range for 'x', so it cannot be resumed"},
        ErrorCase{"SizeMismatch", E::SizeMismatchCase{{"a.bin", 10, 9}}, "'a.bin' is 9 bytes; the tree says 10"},
        ErrorCase{"DigestMismatch", E::DigestMismatchCase{{"a.bin", DigestAlgorithm::gitBlobSHA1, "aa", "bb"}},
                  "'a.bin' hashes to bb (gitBlobSHA1); the tree says aa"},
        ErrorCase{"DigestUnavailable", E::DigestUnavailable{"x"},
                  "'x' has no digest in the tree, so it cannot be verified"},
        ErrorCase{"Transport", E::Transport{503, "x", 2}, "HTTP 503 for 'x' on attempt 2"},
        ErrorCase{"Interrupted", E::Interrupted{"x", 7, "reset"}, "'x' was interrupted at byte 7: reset"},
        ErrorCase{"ScopeLost", E::ScopeLost{"/d"}, "access to '/d' was lost mid-transfer"},
        ErrorCase{"Cancelled", E::Cancelled{}, "cancelled"},
        ErrorCase{"UnknownJob", E::UnknownJob{optionsJob}, "no job E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        ErrorCase{"NotPaused", E::JobNotPaused{optionsJob}, "job E621E1F8-C36C-495A-93FC-0C247A3E6E5F is not paused"},
        ErrorCase{"Running", E::JobAlreadyRunning{optionsJob},
                  "job E621E1F8-C36C-495A-93FC-0C247A3E6E5F is already running"},
        ErrorCase{"Persistence", E::StatePersistenceFailed{optionsJob, "disk full"},
                  "could not persist job E621E1F8-C36C-495A-93FC-0C247A3E6E5F: disk full"},
        ErrorCase{"SpaceUnknown", E::SpaceUnknown{"/d", "why"}, "free space at '/d' could not be determined: why"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(DownloadErrorJSON, KindTagAndMemberRules) {
    EXPECT_EQ(nlohmann::json(DownloadError(E::Cancelled{})).dump(), R"({"kind":"cancelled"})");
    // The volume is optional in both directions: nullopt is not written, and an explicit null
    // decodes to nullopt.
    EXPECT_FALSE(nlohmann::json(DownloadError(E::InsufficientFreeSpace{1, 2, 3, std::nullopt})).contains("volume"));
    EXPECT_EQ(
        DownloadError::decode(StrictReader::parse(
            R"({"kind":"insufficientFreeSpace","needBytes":1,"headroomBytes":2,"availableBytes":3,"volume":null})")),
        DownloadError(E::InsufficientFreeSpace{1, 2, 3, std::nullopt}));
    // Transport carries three values and this document gives only path and attempt, so decoding
    // must fail.
    EXPECT_THROW(DownloadError::decode(StrictReader::parse(R"({"kind":"transport","path":"x","attempt":1})")),
                 StrictReadError);
    // An unknown kind throws; it is not mapped to some general error.
    EXPECT_THROW(DownloadError::decode(StrictReader::parse(R"({"kind":"paused"})")), StrictReadError);
    // A surplus member is tolerated: reason is ignored and the result equals one built from the
    // path alone.
    EXPECT_EQ(DownloadError::decode(StrictReader::parse(R"({"kind":"scopeLost","path":"x","reason":"r"})")),
              DownloadError(E::ScopeLost{"x"}));
    // The two differ only in the attempt number, so equality has to look at the fields and not
    // just the kind. The other error comparisons in these tests lean on that.
    EXPECT_NE(DownloadError(E::Transport{500, "x", 1}), DownloadError(E::Transport{500, "x", 2}));
}

}  // namespace
}  // namespace corvane
