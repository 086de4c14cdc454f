/*
 * Turns a download plan into the plain values and sentences a page shows. Files are passed around
 * as indices into the plan's list rather than as copies: the filter picks the indices that match,
 * and filesContent() cuts them to the row limit and words the counts. The indices are meaningful
 * only together with the plan they came from.
 */
#include "ui/downloads/DownloadPlanFacts.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "display-text/CVFormat.hpp"
#include "platform/text/HexDigits.hpp"

namespace corvane {

// Exact means 40 characters, all lowercase hex digits. A branch name such as "main" fails on
// length, and a hash with uppercase letters fails on the digits.
DownloadRevisionValue DownloadPlanText::revisionValue(const DownloadPlan& plan) {
    const std::string& revision = plan.repo.revision;
    const bool exact = revision.size() == 40 && !containsNonLowercaseHexDigit(revision);
    return {revision, exact,
            exact ? "an exact repository version; every download URL uses it"
                  : "a moving version cannot be verified and is refused"};
}

DownloadDigestGroups DownloadPlanText::digestGroups(const DownloadPlan& plan) {
    DownloadDigestGroups groups;
    // Whatever is not sha256 lands in the second list, so the two sizes add up to the number of
    // files.
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        (plan.files[i].digest.algorithm() == DigestAlgorithm::sha256 ? groups.sha256 : groups.gitBlobSHA1).push_back(i);
    return groups;
}

std::string DownloadPlanText::kindText(const RepoFile& file) { return file.isPayload ? "Payload" : "Metadata"; }

std::string DownloadPlanText::digestTag(const RepoFile& file) {
    return file.digest.algorithm() == DigestAlgorithm::sha256 ? "sha256" : "gitBlobSHA1";
}

DownloadFilesContent DownloadPlanText::filesContent(const DownloadPlan& plan, const std::vector<std::size_t>& visible) {
    DownloadFilesContent content;
    const std::size_t total = plan.files.size();
    content.countLine = CVFormat::countFormatter(static_cast<std::uint64_t>(total)) + " in the tree";
    const std::size_t shown = std::min(visible.size(), mostRows);
    content.rows.assign(visible.begin(), visible.begin() + static_cast<std::ptrdiff_t>(shown));
    // Counts against the whole tree, not the matches: with 500 files and 20 matches the line
    // speaks of 480, and with 400 matches of 200.
    if (shown < total)
        content.moreLine = CVFormat::countFormatter(static_cast<std::uint64_t>(total - shown)) + " more not shown.";
    return content;
}

std::string DownloadPlanText::forgetMessage(const std::optional<std::string>& destination) {
    return "Destination: " + destination.value_or("not recorded") +
           "\n\nThis removes Corvane's record of the transfer. Files on the drive are not touched.";
}

std::string DownloadPlanFileFilter::folded(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

DownloadPlanFileFilter::DownloadPlanFileFilter(const DownloadPlan& plan) {
    foldedPaths_.reserve(plan.files.size());
    isPayload_.reserve(plan.files.size());
    for (const auto& file : plan.files) {
        foldedPaths_.push_back(folded(file.path));
        isPayload_.push_back(file.isPayload);
    }
}

// Folds the filter like the paths and looks for it anywhere in them. An empty filter matches every
// path.
std::vector<std::size_t> DownloadPlanFileFilter::visible(std::string_view filter, bool payloadOnly) const {
    const std::string needle = filter.empty() ? std::string() : folded(filter);
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < foldedPaths_.size(); ++i) {
        if (payloadOnly && !isPayload_[i]) continue;
        if (!needle.empty() && foldedPaths_[i].find(needle) == std::string::npos) continue;
        kept.push_back(i);
    }
    return kept;
}

}  // namespace corvane
