/*
 * Implements the arithmetic, ordering and JSON forms of the reports on a job. Decoding builds
 * nested values from the inside out through each type's own decode, and encoding nests the same
 * way through to_json. Rates and durations pass a finiteness check on the way out. isBalanced and
 * fractionComplete work on the byte buckets with checked sums, so overflow gives a defined answer
 * instead of a wrapped one.
 */
#include "hub/events/DownloadProgress.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/json/DateExpectation.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

// JSON has no NaN or infinity, and nlohmann::json would write them as null, which a reader
// expecting a number could not use. The pointer names the offending member in the error.
double finite(double value, const char* pointer) {
    if (!std::isfinite(value)) throw JSONEncodingError(pointer);
    return value;
}

SystemTime decodeDate(const StrictReader& reader) {
    const std::string text = reader.string();
    const auto date = parseISO8601(text);
    // Relies on fail not returning, since the next line dereferences the date.
    if (!date) reader.fail(iso8601Expectation(text, "an ISO-8601 date"));
    return *date;
}

void sortByPath(std::vector<ArtifactVerifiedFile>& files) {
    // Stable, so entries with an equal path keep the order they came in.
    std::stable_sort(files.begin(), files.end(),
                     [](const ArtifactVerifiedFile& a, const ArtifactVerifiedFile& b) { return a.path < b.path; });
}

}  // namespace

bool DownloadProgress::isBalanced() const noexcept {
    const std::array<std::uint64_t, 4> buckets{verifiedBytes, fetchedUnverifiedBytes, inFlightBytes, remainingBytes};
    // An overflowing sum yields no value and counts as unbalanced. For example, buckets of 40, 10,
    // 5 and 45 balance a plan of 100 bytes; 101 would not.
    const auto sum = checkedSum(buckets);
    return sum && *sum == planTotalBytes;
}

double DownloadProgress::fractionComplete() const noexcept {
    // Avoids dividing by zero. With a total of 0 the plan is balanced only if all four buckets are
    // 0, and only then counts as complete.
    if (planTotalBytes == 0) return isBalanced() ? 1.0 : 0.0;
    // Bytes in flight are left out: with 600 verified, 150 fetched and 50 in flight of 1000, the
    // result is 0.75.
    const auto complete = checkedAdd(verifiedBytes, fetchedUnverifiedBytes);
    if (!complete) return 0.0;
    // The cap matters for unbalanced snapshots, where the two buckets together can exceed the
    // total.
    return std::min(1.0, static_cast<double>(*complete) / static_cast<double>(planTotalBytes));
}

// Takes the numbers as they are read, without checking that the buckets balance; callers that
// depend on this must ask isBalanced().
DownloadProgress DownloadProgress::decode(const StrictReader& reader) {
    DownloadProgress p;
    p.job = DownloadJobID::decode(reader.member("job"));
    p.planTotalBytes = reader.uint64("planTotalBytes");
    p.verifiedBytes = reader.uint64("verifiedBytes");
    p.fetchedUnverifiedBytes = reader.uint64("fetchedUnverifiedBytes");
    p.inFlightBytes = reader.uint64("inFlightBytes");
    p.remainingBytes = reader.uint64("remainingBytes");
    p.filesTotal = reader.int64("filesTotal");
    p.filesVerified = reader.int64("filesVerified");
    p.filesFetchedUnverified = reader.int64("filesFetchedUnverified");
    p.filesFailed = reader.int64("filesFailed");
    p.networkBytes = reader.uint64("networkBytes");
    p.wastedBytes = reader.uint64("wastedBytes");
    p.instantaneousBytesPerSecond = reader.number("instantaneousBytesPerSecond");
    p.smoothedBytesPerSecond = reader.number("smoothedBytesPerSecond");
    // The one member here read as optional; to_json leaves it out when there is no estimate.
    p.estimatedTimeRemaining = reader.optionalNumber("estimatedTimeRemaining");
    p.startedAt = decodeDate(reader.member("startedAt"));
    p.elapsed = reader.number("elapsed");
    return p;
}

DownloadJobSummary DownloadJobSummary::decode(const StrictReader& reader) {
    return DownloadJobSummary{DownloadJobID::decode(reader.member("job")), ModelID::decode(reader.member("model")),
                              decodeJobState(reader.member("state")),
                              DownloadProgress::decode(reader.member("progress"))};
}

DownloadSummary::DownloadSummary(DownloadJobID job_, ModelID model_, HuggingFaceRepoRef repo_,
                                 std::string destinationPath_, std::uint64_t bytesWritten_, std::uint64_t networkBytes_,
                                 std::uint64_t wastedBytes_, double wallSeconds_, double meanBytesPerSecond_,
                                 VerificationReport verification_, std::vector<ArtifactVerifiedFile> filesVerified_)
    : job(job_),
      model(std::move(model_)),
      repo(std::move(repo_)),
      destinationPath(std::move(destinationPath_)),
      bytesWritten(bytesWritten_),
      networkBytes(networkBytes_),
      wastedBytes(wastedBytes_),
      wallSeconds(wallSeconds_),
      meanBytesPerSecond(meanBytesPerSecond_),
      verification(std::move(verification_)),
      filesVerified(std::move(filesVerified_)) {
    // Sorts the member, not the parameter, which has been moved from by now. Decoding also ends in
    // this constructor, so both routes give the same order, which matters because equality
    // compares the list element by element.
    sortByPath(filesVerified);
}

DownloadSummary DownloadSummary::decode(const StrictReader& reader) {
    std::vector<ArtifactVerifiedFile> files;
    if (const auto list = reader.optionalMember("filesVerified")) {
        for (const auto& element : list->elements()) files.push_back(ArtifactVerifiedFile::decode(element));
    }
    // These are ordinary function arguments, whose evaluation order is unspecified, so with
    // several bad members the one reported first may vary. The braces in
    // DownloadJobSummary::decode do fix the order.
    return DownloadSummary(DownloadJobID::decode(reader.member("job")), ModelID::decode(reader.member("model")),
                           HuggingFaceRepoRef::decode(reader.member("repo")), reader.string("destinationPath"),
                           reader.uint64("bytesWritten"), reader.uint64("networkBytes"), reader.uint64("wastedBytes"),
                           reader.number("wallSeconds"), reader.number("meanBytesPerSecond"),
                           VerificationReport::decode(reader.member("verification")), std::move(files));
}

// DownloadEventHub::publish uses this to close a job's streams, so a new event type that ends a
// run must be added here. Paused and FileFailed are not terminal: the streams stay open after
// them.
bool DownloadEvent::isTerminal() const noexcept {
    return std::holds_alternative<Finished>(value) || std::holds_alternative<Failed>(value) ||
           std::holds_alternative<Cancelled>(value);
}

void to_json(nlohmann::json& json, const DownloadProgress& value) {
    // The list is built in full before the assignment, so a non-finite value among these members
    // throws while json still has its old content.
    json = nlohmann::json{
        {"job", value.job},
        {"planTotalBytes", value.planTotalBytes},
        {"verifiedBytes", value.verifiedBytes},
        {"fetchedUnverifiedBytes", value.fetchedUnverifiedBytes},
        {"inFlightBytes", value.inFlightBytes},
        {"remainingBytes", value.remainingBytes},
        {"filesTotal", value.filesTotal},
        {"filesVerified", value.filesVerified},
        {"filesFetchedUnverified", value.filesFetchedUnverified},
        {"filesFailed", value.filesFailed},
        {"networkBytes", value.networkBytes},
        {"wastedBytes", value.wastedBytes},
        {"instantaneousBytesPerSecond", finite(value.instantaneousBytesPerSecond, "/instantaneousBytesPerSecond")},
        {"smoothedBytesPerSecond", finite(value.smoothedBytesPerSecond, "/smoothedBytesPerSecond")},
        {"startedAt", iso8601Text(value.startedAt, DatePrecision::seconds)},
        {"elapsed", finite(value.elapsed, "/elapsed")},
    };
    if (value.estimatedTimeRemaining) {
        json["estimatedTimeRemaining"] = finite(*value.estimatedTimeRemaining, "/estimatedTimeRemaining");
    }
}

void to_json(nlohmann::json& json, const DownloadJobSummary& value) {
    // The progress member goes through the overload above, so a non-finite rate makes the whole
    // row throw.
    json = nlohmann::json{
        {"job", value.job}, {"model", value.model}, {"state", value.state}, {"progress", value.progress}};
}

void to_json(nlohmann::json& json, const DownloadSummary& value) {
    // Writes filesVerified even when it is empty, although decode also accepts its absence.
    json = nlohmann::json{{"job", value.job},
                          {"model", value.model},
                          {"repo", value.repo},
                          {"destinationPath", value.destinationPath},
                          {"bytesWritten", value.bytesWritten},
                          {"networkBytes", value.networkBytes},
                          {"wastedBytes", value.wastedBytes},
                          {"wallSeconds", finite(value.wallSeconds, "/wallSeconds")},
                          {"meanBytesPerSecond", finite(value.meanBytesPerSecond, "/meanBytesPerSecond")},
                          {"verification", value.verification},
                          {"filesVerified", value.filesVerified}};
}

}  // namespace corvane
