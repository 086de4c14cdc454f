/*
 * Checks the figures and records a download reports: the arithmetic over byte buckets, the JSON
 * forms of progress, summary and preflight, which events end a job, and how a job state is read
 * from text. Builders fill records with a fixed job id and time, so encoded values and decoded
 * copies can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hub/events/DownloadProgress.hpp"
#include "hub/jobs/JobStates.hpp"
#include "platform/json/JSONText.hpp"

namespace corvane {
namespace {

const DownloadJobID progressJob{*Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")};
constexpr std::uint64_t progressU64max = std::numeric_limits<std::uint64_t>::max();

// The five numbers share one type, so only their order keeps them apart: plan total, verified,
// fetched but unverified, in flight, remaining. Fields not set here keep their defaults.
DownloadProgress buckets(std::uint64_t total, std::uint64_t verified, std::uint64_t fetched, std::uint64_t inFlight = 0,
                         std::uint64_t remaining = 0) {
    DownloadProgress p;
    p.job = progressJob;
    p.planTotalBytes = total;
    p.verifiedBytes = verified;
    p.fetchedUnverifiedBytes = fetched;
    p.inFlightBytes = inFlight;
    p.remainingBytes = remaining;
    // This count of seconds since the Unix epoch is 2025-03-01T08:15:30Z, the text the JSON test
    // expects.
    p.startedAt = SystemTime{std::chrono::seconds{1'740'816'930}};
    return p;
}

TEST(DownloadProgresses, BalanceAndFractionRules) {
    EXPECT_TRUE(buckets(0, 0, 0).isBalanced());
    // A plan of zero bytes counts as complete, with no division by zero. One byte in flight
    // against that total breaks the balance and brings the fraction to 0.
    EXPECT_EQ(buckets(0, 0, 0).fractionComplete(), 1.0);
    EXPECT_FALSE(buckets(0, 0, 0, 1).isBalanced());
    EXPECT_EQ(buckets(0, 0, 0, 1).fractionComplete(), 0.0);
    // 600 + 500 exceeds the plan of 1000, so the fraction is held at 1.0 while the balance check
    // reports the excess.
    EXPECT_EQ(buckets(1000, 600, 500).fractionComplete(), 1.0);
    EXPECT_FALSE(buckets(1000, 600, 500).isBalanced());
    EXPECT_TRUE(buckets(1000, 100, 200, 300, 400).isBalanced());
    // Fetched bytes count as well as verified ones, but those in flight do not: (100 + 200) / 1000
    // = 0.3.
    EXPECT_DOUBLE_EQ(buckets(1000, 100, 200, 300, 400).fractionComplete(), 0.3);
    EXPECT_FALSE(buckets(progressU64max, progressU64max, 0, 1).isBalanced());
    // When the sum itself overflows 64 bits the answer is 0.0, unlike the 1100 of 1000 above,
    // which is held at 1.0.
    EXPECT_EQ(buckets(progressU64max, progressU64max, 1).fractionComplete(), 0.0);
}

TEST(DownloadProgresses, JSONOmitsAbsentTimeAndRefusesNonFiniteRates) {
    auto p = buckets(10, 1, 2, 3, 4);
    nlohmann::json json = p;
    EXPECT_FALSE(json.contains("estimatedTimeRemaining"));
    EXPECT_EQ(json["startedAt"], "2025-03-01T08:15:30Z");
    EXPECT_EQ(DownloadProgress::decode(StrictReader(json)), p);
    p.estimatedTimeRemaining = 12.5;
    EXPECT_EQ(DownloadProgress::decode(StrictReader(nlohmann::json(p))), p);
    // Decoding requires filesTotal; its absence is an error and not a zero.
    json.erase("filesTotal");
    EXPECT_THROW(DownloadProgress::decode(StrictReader(json)), StrictReadError);
    // JSON has no NaN, and the library would write it as null when dumping. Encoding throws
    // instead, so the bad rate is noticed where it is written.
    p.smoothedBytesPerSecond = std::nan("");
    EXPECT_THROW((void)nlohmann::json(p), JSONEncodingError);
}

VerificationReport cleanProgressReport() {
    VerificationReport r;
    r.job = progressJob;
    r.model = ModelID{"m"};
    r.checkedAt = SystemTime{std::chrono::seconds{1'740'816'930}};
    return r;
}

ArtifactVerifiedFile verified(std::string path) {
    return ArtifactVerifiedFile{std::move(path), 1, FileDigest::sha256(std::string(64, 'a')), true, {}};
}

TEST(DownloadSummaries, EvidenceIsSortedByPathOnConstructionAndDecoding) {
    // The files are passed as z, a, m and must come out in path order.
    const DownloadSummary summary(progressJob, ModelID{"m"}, {"a/b", std::string(40, 'c')}, "/d", 3, 4, 0, 0.0, 0.0,
                                  cleanProgressReport(), {verified("z.bin"), verified("a.bin"), verified("m/x.bin")});
    EXPECT_EQ(summary.filesVerified[0].path, "a.bin");
    EXPECT_EQ(summary.filesVerified[1].path, "m/x.bin");
    EXPECT_EQ(summary.filesVerified[2].path, "z.bin");
    nlohmann::json json = summary;
    EXPECT_EQ(DownloadSummary::decode(StrictReader(json)), summary);
    // Puts the encoded array out of order. Equality after decoding shows that the decoder sorts
    // too and does not rely on the writer.
    std::swap(json["filesVerified"][0], json["filesVerified"][2]);
    EXPECT_EQ(DownloadSummary::decode(StrictReader(json)), summary);
    // Unlike filesTotal in a progress record, this member may be missing and then reads as an
    // empty list.
    json.erase("filesVerified");
    EXPECT_TRUE(DownloadSummary::decode(StrictReader(json)).filesVerified.empty());
}

TEST(DownloadEvents, TerminalCases) {
    EXPECT_TRUE((DownloadEvent{DownloadEvent::Cancelled{DownloadProgress{}}}.isTerminal()));
    // The extra parentheses are needed: the preprocessor does not respect braces, so the comma
    // between the two values would split the macro's argument.
    EXPECT_TRUE((DownloadEvent{DownloadEvent::Failed{DownloadError(DownloadError::Cancelled{}), DownloadProgress{}}}
                     .isTerminal()));
    EXPECT_FALSE((DownloadEvent{DownloadEvent::Paused{DownloadProgress{}}}.isTerminal()));
}

TEST(JobStatesAndPreflights, RawNamesAndCodedForms) {
    EXPECT_EQ(jobStateFromRaw("paused"), JobState::paused);
    // Names match exactly; a capital letter or a trailing space gives no state.
    EXPECT_FALSE(jobStateFromRaw("Paused"));
    EXPECT_FALSE(jobStateFromRaw("paused "));
    DownloadJobSummary row{progressJob, ModelID{"m"}, JobState::verifying, buckets(1, 1, 0)};
    EXPECT_EQ(DownloadJobSummary::decode(StrictReader(nlohmann::json(row))), row);

    DownloadPreflight preflight;
    preflight.destination = "/d";
    preflight.storage.resolvedPath = "/d";
    preflight.storage.pathIsWritable = true;
    preflight.headroomBytes = 8'589'934'592ULL;
    nlohmann::json json = preflight;
    // An empty list of refusals is still written as an array, while unset optionals are left out,
    // both at the top level and inside storage.
    EXPECT_EQ(json["refusals"], nlohmann::json::array());
    EXPECT_FALSE(json.contains("dependableFreeBytes"));
    EXPECT_FALSE(json.contains("estimatedDuration"));
    EXPECT_FALSE(json["storage"].contains("volumeName"));
    EXPECT_EQ(DownloadPreflight::decode(StrictReader(json)), preflight);
    preflight.fits = false;
    preflight.refusals = {
        DownloadError(DownloadError::DestinationNotWritable{"/d", "the filesystem reports it as not writable"}),
        DownloadError(DownloadError::InsufficientFreeSpace{1, 2, 0, "Data"})};
    // Zero free bytes is a measured value and must not come back as unset.
    preflight.dependableFreeBytes = 0;
    EXPECT_EQ(DownloadPreflight::decode(StrictReader(nlohmann::json(preflight))), preflight);
}

}  // namespace
}  // namespace corvane
