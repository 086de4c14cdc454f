/*
 * Turns the text of a root index.json into a claim, compares that claim with the listed files, and
 * checks a finished plan against rules that keep its files from colliding on disk.
 * DownloadPlan::make derives the reconciliation from the files and the claim, while decode takes a
 * stored one as it stands. validateDownloadPlan therefore derives it again and refuses a plan
 * whose stored copy differs. Sums come in two forms: saturating ones for figures to report, and
 * checked ones where an overflow must be noticed. Bad index text yields an absent claim, whereas a
 * broken plan rule throws.
 */
#include "hub/plans/DownloadPlan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "catalog/identity/HubReferenceRules.hpp"
#include "hub/errors/DownloadError.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/paths/RepositoryPath.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
// The largest int64 in unsigned form, so range checks compare unsigned with unsigned and no sign
// conversion can slip in.
constexpr std::uint64_t i64maxAsUnsigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A JSON number that is a whole number from 0 to 2^64 - 1 (not a boolean, not a string).
std::optional<std::uint64_t> integerValue(const nlohmann::json& value) {
    // Must come before the signed test: nlohmann's is_number_integer is also true for unsigned
    // numbers, and a value above 2^63 - 1 read as int64 would turn negative and be refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // 2^64 is exact as a double, while 2^64 - 1 is not and would round up to it, hence the >=
        // against 2^64. Casting a negative, infinite or too large double to uint64 is undefined,
        // so the test precedes the cast. 1e3 gives 1000; 1.5 gives nothing.
        if (!std::isfinite(v) || v < 0 || v != std::floor(v) || v >= 18446744073709551616.0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// Takes the count from "files", else "file_count", else the sum over "units". The first key
// present decides: a "files" value that is not a whole number gives nothing, even when
// "file_count" or "units" would be usable.
std::optional<std::uint64_t> declaredCount(const nlohmann::json& index) {
    if (index.contains("files") || index.contains("file_count")) {
        return integerValue(index.contains("files") ? index["files"] : index["file_count"]);
    }
    const auto units = index.find("units");
    if (units == index.end() || !units->is_array()) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& unit : *units) {
        if (!unit.is_object()) return std::nullopt;
        // A unit without "files" adds nothing, but a unit that is no object, or whose count is
        // unusable, spoils the whole sum. Units of {"files": 3}, {} and {"files": 4} give 7; an
        // empty array gives 0.
        if (unit.empty() || !unit.contains("files")) continue;
        const auto files = integerValue(unit["files"]);
        if (!files) return std::nullopt;
        const auto next = checkedAdd(sum, *files);
        if (!next) return std::nullopt;
        sum = *next;
    }
    return sum;
}

// A key of the wrong type counts as missing, so odd source text does not cost the caller the rest
// of the claim.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Declared minus actual as a signed number. The smaller is taken from the larger while both are
// unsigned, so the subtraction cannot wrap, and a gap beyond 2^63 - 1 is pinned to the int64 limit
// on its side. Declared 5 against actual 8 gives -3.
std::int64_t clampedDifference(std::uint64_t declared, std::uint64_t actual) {
    if (declared >= actual) {
        const std::uint64_t d = declared - actual;
        return d > i64maxAsUnsigned ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(d);
    }
    const std::uint64_t d = actual - declared;
    return d > i64maxAsUnsigned ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(d);
}

template <typename Predicate>
std::uint64_t saturatingSizes(const std::vector<RepoFile>& files, Predicate&& include) {
    SaturatingSum sum;
    for (const auto& file : files) {
        if (include(file)) sum.add(file.sizeBytes);
    }
    return sum.effectiveValue();
}

// Unlike saturatingSizes, this reports a sum that does not fit as absent, so a caller can tell a
// true 2^64 - 1 from an overflow. No matching file gives 0.
template <typename Predicate>
std::optional<std::uint64_t> checkedSizes(const std::vector<RepoFile>& files, Predicate&& include) {
    std::optional<std::uint64_t> sum = 0;
    for (const auto& file : files) {
        if (include(file)) sum = checkedAdd(sum, file.sizeBytes);
    }
    return sum;
}

// Takes the field's name, the offending value and the accepted form. It does not return, so code
// after a call may rely on the rule just checked.
[[noreturn]] void refuseDownloadPlan(std::string name, std::string value, std::string allowed) {
    throw DownloadError(DownloadError::InvalidOption{std::move(name), std::move(value), std::move(allowed)});
}

// Accepts both letter cases, and also empty text, so the caller has to check the length as well.
bool isHexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Every proper folder prefix of a path ("a", "a/b" for "a/b/c").
std::vector<std::string_view> folderPrefixes(std::string_view path) {
    std::vector<std::string_view> prefixes;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/') prefixes.push_back(path.substr(0, i));
    }
    return prefixes;
}

// The longest name a component may have on Linux file systems (NAME_MAX).
constexpr std::size_t maximumPathComponentBytes = 255;

// The first control character of the path as "U+XXXX": C0 controls, DEL and the C1 controls
// (U+0080 to U+009F, spelt C2 80 to C2 9F in UTF-8).
std::optional<std::string> firstControlCharacter(std::string_view path) {
    // Two hex digits are enough, since the values passed in reach 0x9F at most: 0x0A becomes
    // "U+000A".
    const auto named = [](unsigned value) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text = "U+00";
        text += digits[(value >> 4) & 0xF];
        text += digits[value & 0xF];
        return text;
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Plain char may be signed, which would make 0xC2 negative and defeat the comparisons
        // below.
        const auto byte = static_cast<unsigned char>(path[i]);
        if (byte < 0x20 || byte == 0x7F) return named(byte);
        // A byte from 80 to 9F counts as a control only directly after C2, because elsewhere it
        // can be part of an ordinary letter: "É" is C3 89 and passes, while C2 89 is reported as
        // U+0089.
        if (byte == 0xC2 && i + 1 < path.size()) {
            const auto next = static_cast<unsigned char>(path[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return named(next);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> storedNameProblem(std::string_view path) {
    // Linux holds no component over 255 bytes, and removable-drive file systems hold no
    // control character in a name.
    if (const auto control = firstControlCharacter(path)) {
        return "a path without control characters (found " + *control + ")";
    }
    // Length is measured in bytes, not letters: a name of 128 two-byte letters is 256 bytes and is
    // refused.
    for (const auto piece : nonEmptyPathPieces(path)) {
        if (piece.size() > maximumPathComponentBytes) {
            return "a path whose every component is at most " + std::to_string(maximumPathComponentBytes) + " bytes";
        }
    }
    return std::nullopt;
}

std::optional<IndexClaim> IndexClaim::fromIndexJSON(std::string_view bytes) {
    nlohmann::json index;
    try {
        index = parseBoundedJSON<nlohmann::json>(bytes);
    } catch (const StrictReadError&) {
        return std::nullopt;
    }
    if (!index.is_object()) return std::nullopt;
    const auto count = declaredCount(index);
    // The count is stored as int64, so anything larger is refused here, before the cast below
    // could turn it negative.
    if (!count || *count > i64maxAsUnsigned) return std::nullopt;
    std::optional<std::uint64_t> declaredBytes;
    // "bytes" takes precedence over "total_bytes" by its mere presence; if its value is unusable
    // the claim is dropped, with no second try. A claim needs both a count and a byte total.
    if (index.contains("bytes")) {
        declaredBytes = integerValue(index["bytes"]);
    } else if (index.contains("total_bytes")) {
        declaredBytes = integerValue(index["total_bytes"]);
    }
    if (!declaredBytes) return std::nullopt;
    return IndexClaim{static_cast<std::int64_t>(*count), *declaredBytes, optionalText(index, "source_repo"),
                      optionalText(index, "source_revision")};
}

IndexClaim IndexClaim::decode(const StrictReader& reader) {
    return IndexClaim{reader.int64("declaredFileCount"), reader.uint64("declaredBytes"),
                      reader.optionalString("sourceRepo"), reader.optionalString("sourceRevision")};
}

// Tree figures cover all files, but the deltas compare the claim with payload files alone. A claim
// of 3 files and 300 bytes against a payload of 2 files and 200 bytes gives deltas of 1 and 100. A
// positive delta means the index declares more than the tree holds.
IndexReconciliation IndexReconciliation::make(const std::vector<RepoFile>& files,
                                              const std::optional<IndexClaim>& index) {
    IndexReconciliation r;
    r.treeFileCount = static_cast<std::int64_t>(files.size());
    r.treeBytes = saturatingSizes(files, [](const RepoFile&) { return true; });
    r.payloadFileCount = std::count_if(files.begin(), files.end(), [](const RepoFile& f) { return f.isPayload; });
    r.payloadBytes = saturatingSizes(files, [](const RepoFile& f) { return f.isPayload; });
    if (!index) {
        // Both deltas stay 0 here, so isConsistent() is true without an index and the note is what
        // tells the two cases apart. The note takes part in operator==, so rewording either note
        // makes validateDownloadPlan refuse plans stored with the old words.
        r.note = "no index.json was published at the repository root; the tree is the only record";
        return r;
    }
    r.fileCountDelta = clampedDifference(static_cast<std::uint64_t>(index->declaredFileCount),
                                         static_cast<std::uint64_t>(r.payloadFileCount));
    r.byteDelta = clampedDifference(index->declaredBytes, r.payloadBytes);
    if (!r.isConsistent()) {
        r.note = "index.json declares " + std::to_string(index->declaredFileCount) + " payload files totalling " +
                 std::to_string(index->declaredBytes) + " bytes; the tree holds " + std::to_string(r.payloadFileCount) +
                 " totalling " + std::to_string(r.payloadBytes) + ". The tree is what will be fetched.";
    }
    return r;
}

IndexReconciliation IndexReconciliation::decode(const StrictReader& reader) {
    IndexReconciliation r;
    r.treeFileCount = reader.int64("treeFileCount");
    r.treeBytes = reader.uint64("treeBytes");
    r.payloadFileCount = reader.int64("payloadFileCount");
    r.payloadBytes = reader.uint64("payloadBytes");
    r.fileCountDelta = reader.int64("fileCountDelta");
    r.byteDelta = reader.int64("byteDelta");
    r.note = reader.optionalString("note");
    return r;
}

DownloadPlan DownloadPlan::make(ModelID model, HuggingFaceRepoRef repo, std::vector<RepoFile> files,
                                std::optional<IndexClaim> index) {
    // Must run before the return, whose moves leave `files` and `index` without their contents.
    IndexReconciliation reconciliation = IndexReconciliation::make(files, index);
    return DownloadPlan{std::move(model), std::move(repo), std::move(files), std::move(index),
                        std::move(reconciliation)};
}

std::uint64_t DownloadPlan::totalBytes() const {
    return saturatingSizes(files, [](const RepoFile&) { return true; });
}
std::uint64_t DownloadPlan::payloadBytes() const {
    return saturatingSizes(files, [](const RepoFile& f) { return f.isPayload; });
}
std::uint64_t DownloadPlan::nonPayloadBytes() const {
    return saturatingSizes(files, [](const RepoFile& f) { return !f.isPayload; });
}

std::uint64_t DownloadPlan::largestFileBytes() const {
    std::uint64_t largest = 0;
    for (const auto& f : files) largest = std::max(largest, f.sizeBytes);
    return largest;
}

// The checked sums matter here: with saturating ones an overflowing total and an overflowing
// payload could both read 2^64 - 1 and look equal.
bool DownloadPlan::byteTotalsAreConsistent() const {
    const auto payload = checkedSizes(files, [](const RepoFile& f) { return f.isPayload; });
    const auto other = checkedSizes(files, [](const RepoFile& f) { return !f.isPayload; });
    const auto total = checkedSizes(files, [](const RepoFile&) { return true; });
    if (!payload || !other || !total) return false;
    const auto sum = checkedAdd(*payload, *other);
    return sum && *sum == *total;
}

// The pointer refers into `files`, so it dies with the plan or with a change to that list. Null
// means that no file has this path.
const RepoFile* DownloadPlan::file(std::string_view path) const {
    for (const auto& f : files) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

DownloadPlan DownloadPlan::decode(const StrictReader& reader) {
    DownloadPlan plan;
    plan.model = ModelID::decode(reader.member("model"));
    plan.repo = HuggingFaceRepoRef::decode(reader.member("repo"));
    for (const auto& element : reader.member("files").elements()) plan.files.push_back(RepoFile::decode(element));
    if (const auto index = reader.optionalMember("index")) plan.index = IndexClaim::decode(*index);
    // Taken as stored, even if it contradicts the files just read; validateDownloadPlan is what
    // compares the two.
    plan.reconciliation = IndexReconciliation::decode(reader.member("reconciliation"));
    return plan;
}

DownloadPlan withLowercasedDigests(DownloadPlan plan) {
    // Paths, sizes and flags stay untouched, so the reconciliation still matches the files
    // afterwards.
    for (auto& file : plan.files) file.digest = FileDigest::make(file.digest.algorithm(), file.digest.carriedText());
    return plan;
}

void validateDownloadPlan(const DownloadPlan& plan) {
    if (!isValidHubRepoID(plan.repo.repoID)) {
        refuseDownloadPlan("downloadPlan.repoID", plan.repo.repoID,
                           "a canonical Hugging Face repository ID in the form 'owner/name'");
    }
    if (!isFortyHexCommit(plan.repo.revision)) {
        refuseDownloadPlan("downloadPlan.revision", plan.repo.revision, "a lowercase 40-hex commit");
    }
    if (plan.files.empty()) refuseDownloadPlan("downloadPlan.files", "0", "at least one file");
    // Filled with every path before the checks begin, because a conflict can lie later in the
    // list: with "a/b" before "a", the check of "a/b" must already know "a". The views point into
    // the plan's own strings, which stay unchanged throughout.
    std::set<std::string_view> paths;
    for (const auto& file : plan.files) paths.insert(file.path);
    std::set<std::string_view> seen;
    std::optional<std::uint64_t> total = 0;
    for (const auto& file : plan.files) {
        if (!isCanonicalRepositoryPath(file.path)) {
            refuseDownloadPlan("downloadPlan.path", file.path, "a canonical repository-relative path");
        }
        if (const auto problem = storedNameProblem(file.path))
            refuseDownloadPlan("downloadPlan.path", file.path, *problem);
        // A second set is needed because `paths` already holds every path and cannot show a
        // repeat.
        if (!seen.insert(file.path).second) {
            refuseDownloadPlan("downloadPlan.path", file.path, "a path occurring exactly once in the plan");
        }
        // A part file of one file must never be another planned file, and no file may be the
        // folder of another: either would let one download overwrite or block another.
        if (file.path.ends_with(partFileSuffix) &&
            paths.contains(std::string_view(file.path).substr(0, file.path.size() - partFileSuffix.size()))) {
            refuseDownloadPlan("downloadPlan.path", file.path, "a path that is not another planned file's part file");
        }
        for (const auto prefix : folderPrefixes(file.path)) {
            if (paths.contains(prefix)) {
                refuseDownloadPlan("downloadPlan.path", file.path,
                                   "a path that does not lie below another planned file");
            }
        }
        // The stored flag feeds the payload sums and the reconciliation, so it has to agree with
        // the rule that derives it from the path.
        if (file.isPayload != RepoFile::isPayloadPath(file.path)) {
            refuseDownloadPlan("downloadPlan.isPayload", file.path, "the repository path classification");
        }
        const std::string hex = file.digest.hex();
        const bool sha = file.digest.algorithm() == DigestAlgorithm::sha256;
        const std::size_t digits = sha ? 64 : 40;
        // The length test also catches empty text, which isHexDigits would let through.
        if (hex.size() != digits || !isHexDigits(hex)) {
            refuseDownloadPlan("downloadPlan.digest", file.digest.carriedText(),
                               "a " + std::to_string(digits) + "-digit hexadecimal " +
                                   std::string(rawValue(file.digest.algorithm())) + " digest");
        }
        // Once the full sum fits, payload and non-payload sums fit too, being parts of it, so the
        // plan's saturating totals are exact. The refusal names the file at which the sum
        // overflowed.
        total = checkedAdd(total, file.sizeBytes);
        if (!total) refuseDownloadPlan("downloadPlan.totalBytes", file.path, "a byte total representable by UInt64");
    }
    // Compares all fields, the note's wording included, and comes last so that it works on files
    // that have passed their own checks.
    if (plan.reconciliation != IndexReconciliation::make(plan.files, plan.index)) {
        refuseDownloadPlan("downloadPlan.reconciliation", "a stored reconciliation that differs",
                           "the reconciliation derived from downloadPlan.files and downloadPlan.index");
    }
}

void to_json(nlohmann::json& json, const IndexClaim& value) {
    json = nlohmann::json{{"declaredFileCount", value.declaredFileCount}, {"declaredBytes", value.declaredBytes}};
    // Absent optionals are left out rather than written as null, and decode reads these keys as
    // optional.
    if (value.sourceRepo) json["sourceRepo"] = *value.sourceRepo;
    if (value.sourceRevision) json["sourceRevision"] = *value.sourceRevision;
}

void to_json(nlohmann::json& json, const IndexReconciliation& value) {
    json = nlohmann::json{{"treeFileCount", value.treeFileCount},       {"treeBytes", value.treeBytes},
                          {"payloadFileCount", value.payloadFileCount}, {"payloadBytes", value.payloadBytes},
                          {"fileCountDelta", value.fileCountDelta},     {"byteDelta", value.byteDelta}};
    if (value.note) json["note"] = *value.note;
}

void to_json(nlohmann::json& json, const DownloadPlan& value) {
    json = nlohmann::json{
        {"model", value.model}, {"repo", value.repo}, {"files", value.files}, {"reconciliation", value.reconciliation}};
    if (value.index) json["index"] = *value.index;
}

}  // namespace corvane
