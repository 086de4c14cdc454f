/*
 * Checks how a verification report picks the files to fetch again, when it counts as clean, and
 * how it and its job identifier travel through JSON. One sample report with a finding of each kind
 * feeds the report tests, and a second builder strips it down to its extraneous files so that a
 * test can add one thing and see its effect alone. The JSON tests compare the written text as well
 * as the value decoded back through the strict reader.
 */
#include <gtest/gtest.h>

#include "hub/jobs/DownloadJobID.hpp"
#include "hub/verification-report/VerificationReport.hpp"

namespace corvane {
namespace {

// "z/both.bin" is both missing and unreadable, and the unreadable entries stand out of order, so
// the refetch test can tell merging and sorting from plain joining.
VerificationReport report() {
    VerificationReport r;
    r.job = DownloadJobID{*Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")};
    r.model = ModelID{"deepseek-v41-flash"};
    r.depth = VerificationDepth::digestPayload;
    // Whole seconds, because the text form the round trip expects, 2025-03-01T08:15:30Z, has no
    // fraction.
    r.checkedAt = SystemTime{std::chrono::seconds{1'740'816'930}};
    r.ok = {"a/ok.bin"};
    r.missing = {"b/missing.bin", "z/both.bin"};
    r.wrongSize = {{"c/size.bin", 10, 9}};
    r.wrongDigest = {{"d/digest.bin", DigestAlgorithm::gitBlobSHA1, "aa", "bb"}};
    r.unreadable = {{"z/both.bin", "Permission denied"}, {"a/locked.bin", "Input/output error"}};
    r.extraneous = {"notes.txt"};
    r.bytesToRefetch = 123;
    return r;
}

TEST(DownloadJobIDs, JSONIsAnObjectWithUpperCaseText) {
    const auto id =
        DownloadJobID::decode(StrictReader::parse(R"({"rawValue":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})"));
    EXPECT_EQ(nlohmann::json(id).dump(), R"({"rawValue":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
    EXPECT_EQ(id, DownloadJobID{*Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")});
    // A valid identifier as a bare string is still refused: the wrapping object is part of the
    // format.
    EXPECT_THROW(DownloadJobID::decode(StrictReader::parse(R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")")),
                 StrictReadError);
    EXPECT_THROW(DownloadJobID::decode(StrictReader::parse(R"({"rawValue":"not-a-uuid"})")), StrictReadError);
}

TEST(VerificationReports, PathsToRefetchKeepFirstPlacesAndSortUnreadableLast) {
    // "z/both.bin" keeps the second place it got from the missing files, so of the unreadable ones
    // only "a/locked.bin" is added at the end.
    EXPECT_EQ(report().pathsToRefetch(),
              (std::vector<std::string>{"b/missing.bin", "z/both.bin", "c/size.bin", "d/digest.bin", "a/locked.bin"}));
    EXPECT_FALSE(report().isClean());
}

// The sample report without findings: only its extraneous files are left.
VerificationReport cleanVerificationReport() {
    VerificationReport r = report();
    r.missing.clear();
    r.wrongSize.clear();
    r.wrongDigest.clear();
    r.unreadable.clear();
    r.bytesToRefetch = 0;
    return r;
}

TEST(VerificationReports, OnlyExtraneousFilesIsClean) {
    VerificationReport r = cleanVerificationReport();
    EXPECT_TRUE(r.isClean());
    EXPECT_TRUE(r.pathsToRefetch().empty());
}

TEST(VerificationReports, JSONRoundTripWithAndWithoutCarryForward) {
    VerificationReport r = report();
    nlohmann::json json = r;
    EXPECT_FALSE(json.contains("carryForward"));
    EXPECT_EQ(json["checkedAt"], "2025-03-01T08:15:30Z");
    EXPECT_EQ(json["job"].dump(), R"({"rawValue":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
    EXPECT_EQ(json["wrongDigest"][0].dump(),
              R"({"algorithm":"gitBlobSHA1","expected":"aa","found":"bb","path":"d/digest.bin"})");
    EXPECT_EQ(VerificationReport::decode(StrictReader(json)), r);
    // The four counts differ, so a count written under another's key would show in the text below.
    r.carryForward = ArtifactCarryForwardSummary{std::string(40, 'a'), ArtifactVerification::fullyVerified, 5, 2, 1, 0};
    json = r;
    EXPECT_EQ(json["carryForward"].dump(),
              R"({"carriedForward":5,"newFiles":1,"removedFiles":0,"reread":2,"sourceRevision":")" +
                  std::string(40, 'a') + R"(","sourceState":"fullyVerified"})");
    EXPECT_EQ(VerificationReport::decode(StrictReader(json)), r);
}

TEST(VerificationReports, ListingErrorsTravelOnlyWhenThereAreSomeAndLeaveTheReportClean) {
    VerificationReport r = cleanVerificationReport();
    nlohmann::json json = r;
    EXPECT_FALSE(json.contains("listingErrors"));
    r.listingErrors = {{"closed", "Permission denied"}};
    EXPECT_TRUE(r.isClean());
    json = r;
    EXPECT_EQ(json["listingErrors"].dump(), R"({"closed":"Permission denied"})");
    EXPECT_EQ(VerificationReport::decode(StrictReader(json)), r);
}

TEST(VerificationReports, EveryKeyButCarryForwardIsRequired) {
    const nlohmann::json json = report();
    // The sample sets neither carryForward nor listingErrors, so neither key is written and each
    // key visited here is a required one.
    for (const auto& [key, value] : json.items()) {
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(VerificationReport::decode(StrictReader(missing)), StrictReadError) << key;
    }
    nlohmann::json badDepth = json;
    badDepth["depth"] = "digestSome";
    EXPECT_THROW(VerificationReport::decode(StrictReader(badDepth)), StrictReadError);
}

}  // namespace
}  // namespace corvane
