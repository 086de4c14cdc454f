// What the download detail page says about a transfer's plan, without Qt: the revision and whether
// it is an exact commit, the files by digest kind, which files the path filter and the payload
// switch leave (paths case-folded once per plan), the file list's count lines and the forget
// confirmation's message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/plans/DownloadPlan.hpp"

namespace corvane {

struct DownloadRevisionValue {
    std::string revision;
    bool isExact = false;
    std::string caption;
};

// Indices into the plan's files, each list in plan order.
struct DownloadDigestGroups {
    std::vector<std::size_t> sha256;
    std::vector<std::size_t> gitBlobSHA1;
};

// The "Files" section: the count line, the rows shown (indices, at most 300) and the last line.
struct DownloadFilesContent {
    std::string countLine;
    std::vector<std::size_t> rows;
    std::optional<std::string> moreLine;
};

struct DownloadPlanText {
    static constexpr std::size_t mostRows = 300;
    static constexpr std::string_view sha256Label = "sha256 (LFS objects)";
    static constexpr std::string_view sha256Caption = "tree lfs.oid, and x-linked-etag on the resolve redirect";
    static constexpr std::string_view gitBlobLabel = "git blob sha1";
    static constexpr std::string_view gitBlobCaption = "plain git blobs; they carry no sha256 at all";
    static constexpr std::string_view digestParagraph =
        "The CDN's own ETag on the 200 or 206 is the Xet hash, a different number for the same bytes. Corvane "
        "never reads it as a digest: doing so is the one mistake here that produces a green check on wrong bytes.";

    static DownloadRevisionValue revisionValue(const DownloadPlan& plan);
    static DownloadDigestGroups digestGroups(const DownloadPlan& plan);
    // "Payload" or "Metadata".
    static std::string kindText(const RepoFile& file);
    // "sha256" or "gitBlobSHA1".
    static std::string digestTag(const RepoFile& file);
    // The shown rows of `visible` (a prefix of at most 300) and the lines around them.
    static DownloadFilesContent filesContent(const DownloadPlan& plan, const std::vector<std::size_t>& visible);
    // "Destination: <path or not recorded>\n\nThis removes Corvane's record of the transfer. Files on
    // the drive are not touched."
    static std::string forgetMessage(const std::optional<std::string>& destination);
};

// The plan's paths, case-folded once (ICU full folding, so "STRASSE" finds "Straße"), and the
// files a filter text and the payload switch leave, in plan order.
class DownloadPlanFileFilter {
public:
    explicit DownloadPlanFileFilter(const DownloadPlan& plan);
    std::vector<std::size_t> visible(std::string_view filter, bool payloadOnly) const;

    // The full case folding of UTF-8 text (invalid bytes replaced).
    static std::string folded(std::string_view text);

private:
    std::vector<std::string> foldedPaths_;
    std::vector<bool> isPayload_;
};

}  // namespace corvane
