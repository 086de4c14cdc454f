/*
 * Gives each download error a readable message, a stable kind name and a JSON form, and rebuilds
 * the error from that JSON. A case's position in the DownloadError::Case variant ties these
 * together: kind() uses it to index kindNames, and decode looks the name up in the same table and
 * passes the position to decodeCase. Describer writes the message once, at construction, while
 * Encoder adds the fields of the case beside "kind". A new case therefore needs an entry in the
 * table, in both visitors and in decodeCase, all at matching positions.
 */
#include "hub/errors/DownloadError.hpp"

#include <array>

namespace corvane {

namespace {

// The order must follow the alternatives of DownloadError::Case and the labels in decodeCase:
// "transport" stands at position 9 and is decoded by case 9. The texts are also the "kind" values
// in JSON, so after a rename, JSON written with the old name no longer decodes.
constexpr std::array<std::string_view, 18> kindNames{"invalidOption",
                                                     "destinationNotWritable",
                                                     "destinationIsReadOnlyVolume",
                                                     "insufficientFreeSpace",
                                                     "revisionMoved",
                                                     "rangeNotSupported",
                                                     "sizeMismatch",
                                                     "digestMismatch",
                                                     "digestUnavailable",
                                                     "transport",
                                                     "interrupted",
                                                     "scopeLost",
                                                     "cancelled",
                                                     "unknownJob",
                                                     "jobNotPaused",
                                                     "jobAlreadyRunning",
                                                     "statePersistenceFailed",
                                                     "spaceUnknown"};

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// std::visit needs an overload for each alternative, so a case without one here or in Encoder does
// not compile. The order of kindNames and of the decodeCase labels gets no such check.
struct Describer {
    std::string operator()(const DownloadError::InvalidOption& c) const {
        return c.name + " is " + c.value + "; allowed: " + c.allowed;
    }
    std::string operator()(const DownloadError::DestinationNotWritable& c) const {
        return quoted(c.path) + " is not writable: " + c.reason;
    }
    std::string operator()(const DownloadError::DestinationIsReadOnlyVolume& c) const {
        return quoted(c.path) + " is on a volume this build will not write to";
    }
    std::string operator()(const DownloadError::InsufficientFreeSpace& c) const {
        std::string text =
            "needs " + std::to_string(c.needBytes) + " bytes plus " + std::to_string(c.headroomBytes) + " headroom";
        // The volume is named only when known: "needs 1000 bytes plus 200 headroom on Data; 500
        // available", or the same text without "on Data".
        if (c.volume) text += " on " + *c.volume;
        return text + "; " + std::to_string(c.availableBytes) + " available";
    }
    std::string operator()(const DownloadError::RevisionMoved& c) const {
        // The message puts the served revision first, whereas the JSON and the decoder put the
        // expected one first.
        return quoted(c.path) + " was served from " + c.served + "; the plan is pinned to " + c.expected;
    }
    std::string operator()(const DownloadError::RangeNotSupported& c) const {
        return "the server would not serve a byte range for " + quoted(c.path) + ", so it cannot be resumed";
    }
    std::string operator()(const DownloadError::SizeMismatchCase& c) const {
        // Found comes before expected: "'a.bin' is 90 bytes; the tree says 100".
        return quoted(c.mismatch.path) + " is " + std::to_string(c.mismatch.found) + " bytes; the tree says " +
               std::to_string(c.mismatch.expected);
    }
    std::string operator()(const DownloadError::DigestMismatchCase& c) const {
        // The algorithm appears under the same name as in JSON, for example "(sha256)".
        return quoted(c.mismatch.path) + " hashes to " + c.mismatch.found + " (" +
               std::string(rawValue(c.mismatch.algorithm)) + "); the tree says " + c.mismatch.expected;
    }
    std::string operator()(const DownloadError::DigestUnavailable& c) const {
        return quoted(c.path) + " has no digest in the tree, so it cannot be verified";
    }
    std::string operator()(const DownloadError::Transport& c) const {
        // Reads like "HTTP 503 for 'a.bin' on attempt 2".
        return "HTTP " + std::to_string(c.status) + " for " + quoted(c.path) + " on attempt " +
               std::to_string(c.attempt);
    }
    std::string operator()(const DownloadError::Interrupted& c) const {
        return quoted(c.path) + " was interrupted at byte " + std::to_string(c.atByte) + ": " + c.underlying;
    }
    std::string operator()(const DownloadError::ScopeLost& c) const {
        return "access to " + quoted(c.path) + " was lost mid-transfer";
    }
    std::string operator()(const DownloadError::Cancelled&) const { return "cancelled"; }
    std::string operator()(const DownloadError::UnknownJob& c) const { return "no job " + c.job.text(); }
    std::string operator()(const DownloadError::JobNotPaused& c) const {
        return "job " + c.job.text() + " is not paused";
    }
    std::string operator()(const DownloadError::JobAlreadyRunning& c) const {
        return "job " + c.job.text() + " is already running";
    }
    std::string operator()(const DownloadError::StatePersistenceFailed& c) const {
        return "could not persist job " + c.job.text() + ": " + c.reason;
    }
    std::string operator()(const DownloadError::SpaceUnknown& c) const {
        return "free space at " + quoted(c.path) + " could not be determined: " + c.reason;
    }
};

// Adds fields to an object that already holds "kind", so no case may use that key for a field of
// its own. The operators are const yet can write, because the member is a reference to the
// caller's JSON.
struct Encoder {
    nlohmann::json& json;
    void operator()(const DownloadError::InvalidOption& c) const {
        json["name"] = c.name;
        json["value"] = c.value;
        json["allowed"] = c.allowed;
    }
    void operator()(const DownloadError::DestinationNotWritable& c) const {
        json["path"] = c.path;
        json["reason"] = c.reason;
    }
    void operator()(const DownloadError::DestinationIsReadOnlyVolume& c) const { json["path"] = c.path; }
    void operator()(const DownloadError::InsufficientFreeSpace& c) const {
        json["needBytes"] = c.needBytes;
        json["headroomBytes"] = c.headroomBytes;
        json["availableBytes"] = c.availableBytes;
        // An unknown volume leaves the key out instead of writing null; decodeCase reads it back
        // as an optional string.
        if (c.volume) json["volume"] = *c.volume;
    }
    void operator()(const DownloadError::RevisionMoved& c) const {
        json["expected"] = c.expected;
        json["served"] = c.served;
        json["path"] = c.path;
    }
    void operator()(const DownloadError::RangeNotSupported& c) const { json["path"] = c.path; }
    // The mismatch is nested as an object of its own. Size and digest mismatches use different
    // keys, and decodeCase has to ask for the same ones.
    void operator()(const DownloadError::SizeMismatchCase& c) const { json["mismatch"] = c.mismatch; }
    void operator()(const DownloadError::DigestMismatchCase& c) const { json["digestMismatch"] = c.mismatch; }
    void operator()(const DownloadError::DigestUnavailable& c) const { json["path"] = c.path; }
    void operator()(const DownloadError::Transport& c) const {
        json["status"] = c.status;
        json["path"] = c.path;
        json["attempt"] = c.attempt;
    }
    void operator()(const DownloadError::Interrupted& c) const {
        json["path"] = c.path;
        json["atByte"] = c.atByte;
        json["underlying"] = c.underlying;
    }
    void operator()(const DownloadError::ScopeLost& c) const { json["path"] = c.path; }
    // There are no fields to add, so the whole JSON is {"kind":"cancelled"}.
    void operator()(const DownloadError::Cancelled&) const {}
    void operator()(const DownloadError::UnknownJob& c) const { json["job"] = c.job; }
    void operator()(const DownloadError::JobNotPaused& c) const { json["job"] = c.job; }
    void operator()(const DownloadError::JobAlreadyRunning& c) const { json["job"] = c.job; }
    void operator()(const DownloadError::StatePersistenceFailed& c) const {
        json["job"] = c.job;
        json["reason"] = c.reason;
    }
    void operator()(const DownloadError::SpaceUnknown& c) const {
        json["path"] = c.path;
        json["reason"] = c.reason;
    }
};

// Reads the keys Encoder writes for the same case. The braced values fill the fields by position
// and are evaluated from left to right, so when several keys are bad, the first one listed is the
// one reported.
DownloadError::Case decodeCase(std::size_t kind, const StrictReader& r) {
    using E = DownloadError;
    switch (kind) {
        case 0:
            return E::InvalidOption{r.string("name"), r.string("value"), r.string("allowed")};
        case 1:
            return E::DestinationNotWritable{r.string("path"), r.string("reason")};
        case 2:
            return E::DestinationIsReadOnlyVolume{r.string("path")};
        case 3:
            // The available amount is read as a signed number, unlike the two unsigned amounts
            // before it.
            return E::InsufficientFreeSpace{r.uint64("needBytes"), r.uint64("headroomBytes"), r.int64("availableBytes"),
                                            r.optionalString("volume")};
        case 4:
            // All three values are strings, so swapping two of them would still compile and would
            // exchange the revisions in the message.
            return E::RevisionMoved{r.string("expected"), r.string("served"), r.string("path")};
        case 5:
            return E::RangeNotSupported{r.string("path")};
        case 6:
            return E::SizeMismatchCase{SizeMismatch::decode(r.member("mismatch"))};
        case 7:
            return E::DigestMismatchCase{DigestMismatch::decode(r.member("digestMismatch"))};
        case 8:
            return E::DigestUnavailable{r.string("path")};
        case 9:
            return E::Transport{r.int64("status"), r.string("path"), r.int64("attempt")};
        case 10:
            return E::Interrupted{r.string("path"), r.uint64("atByte"), r.string("underlying")};
        case 11:
            return E::ScopeLost{r.string("path")};
        case 12:
            return E::Cancelled{};
        case 13:
            return E::UnknownJob{DownloadJobID::decode(r.member("job"))};
        case 14:
            return E::JobNotPaused{DownloadJobID::decode(r.member("job"))};
        case 15:
            return E::JobAlreadyRunning{DownloadJobID::decode(r.member("job"))};
        case 16:
            return E::StatePersistenceFailed{DownloadJobID::decode(r.member("job")), r.string("reason")};
        // Stands for position 17, the last one, since decode passes only positions found in
        // kindNames. A kind added after it needs its own label, or it would be decoded as
        // SpaceUnknown.
        default:
            return E::SpaceUnknown{r.string("path"), r.string("reason")};
    }
}

}  // namespace

// The base class is initialised before case_, so the message is built from c while it is still
// intact; only then is c moved into the member.
DownloadError::DownloadError(Case c) : std::runtime_error(describe(c)), case_(std::move(c)) {}

std::string DownloadError::describe(const Case& c) { return std::visit(Describer{}, c); }

// The view points at a string literal, so it stays valid after the error is gone. The lookup stays
// in range as long as the table has an entry for each alternative.
std::string_view DownloadError::kind() const noexcept { return kindNames[case_.index()]; }

DownloadError DownloadError::decode(const StrictReader& reader) {
    // Read before anything else because the kind decides which other keys are required.
    const StrictReader kind = reader.member("kind");
    const std::string text = kind.string();
    for (std::size_t i = 0; i < kindNames.size(); ++i) {
        // The match is exact, including case: "Transport" is not accepted for "transport".
        if (kindNames[i] == text) return DownloadError(decodeCase(i, reader));
    }
    // Called on the reader of the "kind" member, not on that of the whole object. The function has
    // no return after this point, so it depends on fail throwing.
    kind.fail("the name of a download error kind");
}

void to_json(nlohmann::json& json, const DownloadError& error) {
    // The assignment replaces whatever json held, so it has to come before the visitor adds its
    // fields. A Transport error ends up with the keys "kind", "status", "path" and "attempt" side
    // by side. The message is not stored; decoding builds it again from the fields.
    json = nlohmann::json{{"kind", std::string(error.kind())}};
    std::visit(Encoder{json}, error.errorCase());
}

}  // namespace corvane
