/*
 * Reads and writes the verification report and derives from it whether the download is clean and
 * what to fetch again. Both answers draw on the same four collections: missing, wrong size, wrong
 * digest and unreadable. Decoding and encoding must agree on key names and on which keys may be
 * left out.
 */
#include "hub/verification-report/VerificationReport.hpp"

#include <set>

#include "platform/json/StrictDates.hpp"

namespace corvane {

std::string_view rawValue(VerificationDepth depth) {
    switch (depth) {
        case VerificationDepth::sizeOnly:
            return "sizeOnly";
        case VerificationDepth::digestPayload:
            return "digestPayload";
        case VerificationDepth::digestEverything:
            return "digestEverything";
    }
    return {};
}

VerificationDepth decodeVerificationDepth(const StrictReader& reader) {
    const std::string text = reader.string();
    // The text is compared with what rawValue gives for each depth, so the spelling has one
    // source; a new depth must join this list to be readable.
    for (const auto depth :
         {VerificationDepth::sizeOnly, VerificationDepth::digestPayload, VerificationDepth::digestEverything}) {
        if (rawValue(depth) == text) return depth;
    }
    reader.fail("one of \"sizeOnly\", \"digestPayload\", \"digestEverything\"");
}

void to_json(nlohmann::json& json, VerificationDepth depth) { json = std::string(rawValue(depth)); }

bool VerificationReport::isClean() const noexcept {
    // These are the collections pathsToRefetch walks, so a report is clean exactly when that list
    // is empty.
    return missing.empty() && wrongSize.empty() && wrongDigest.empty() && unreadable.empty();
}

// With missing b and a, wrong size a and unreadable c, the result is b, a, c: the second a is
// dropped and b keeps its place ahead of a.
std::vector<std::string> VerificationReport::pathsToRefetch() const {
    std::vector<std::string> paths;
    // The set only answers whether a path was already added; the vector keeps the order, which a
    // set alone would lose.
    std::set<std::string> seen;
    const auto add = [&](const std::string& path) {
        if (seen.insert(path).second) paths.push_back(path);
    };
    for (const auto& path : missing) add(path);
    for (const auto& mismatch : wrongSize) add(mismatch.path);
    for (const auto& mismatch : wrongDigest) add(mismatch.path);
    for (const auto& [path, reason] : unreadable) add(path);  // the map keeps paths in ascending order
    return paths;
}

VerificationReport VerificationReport::decode(const StrictReader& reader) {
    VerificationReport report;
    report.job = DownloadJobID::decode(reader.member("job"));
    report.model = ModelID::decode(reader.member("model"));
    report.depth = decodeVerificationDepth(reader.member("depth"));
    report.checkedAt = readWholeSecondDate(reader.member("checkedAt"));
    report.ok = reader.stringArray("ok");
    report.missing = reader.stringArray("missing");
    for (const auto& element : reader.member("wrongSize").elements()) {
        report.wrongSize.push_back(SizeMismatch::decode(element));
    }
    for (const auto& element : reader.member("wrongDigest").elements()) {
        report.wrongDigest.push_back(DigestMismatch::decode(element));
    }
    for (const auto& [path, text] : reader.member("unreadable").members()) report.unreadable[path] = text.string();
    report.extraneous = reader.stringArray("extraneous");
    report.bytesToRefetch = reader.uint64("bytesToRefetch");
    if (const auto summary = reader.optionalMember("carryForward")) {
        report.carryForward = ArtifactCarryForwardSummary::decode(*summary);
    }
    // An absent key leaves the map empty, and encoding omits an empty map, so the two forms stand
    // for the same report.
    if (const auto errors = reader.optionalMember("listingErrors")) {
        for (const auto& [path, text] : errors->members()) report.listingErrors[path] = text.string();
    }
    return report;
}

void to_json(nlohmann::json& json, const VerificationReport& value) {
    json = nlohmann::json{{"job", value.job},
                          {"model", value.model},
                          {"depth", value.depth},
                          {"checkedAt", iso8601Text(value.checkedAt, DatePrecision::seconds)},
                          {"ok", value.ok},
                          {"missing", value.missing},
                          {"wrongSize", value.wrongSize},
                          {"wrongDigest", value.wrongDigest},
                          {"unreadable", value.unreadable},
                          {"extraneous", value.extraneous},
                          {"bytesToRefetch", value.bytesToRefetch}};
    if (value.carryForward) json["carryForward"] = *value.carryForward;
    if (!value.listingErrors.empty()) json["listingErrors"] = value.listingErrors;
}

}  // namespace corvane
