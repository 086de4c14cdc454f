// The hub client for one repository at one pinned revision: the complete file tree (every page
// of the tree listing, each file with its size and digest, within stated caps on what is kept), proved complete against the sibling
// list of the revision record and named by its siblings digest; the revision record's sibling
// paths; and single files fetched at the revision, refused when the hub serves another commit.
// Every refusal is a CatalogError with nothing kept; transport failures pass through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/http/HTTPResponse.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "hub/plans/RepoFile.hpp"
#include "hub/tree/RepositoryPathSet.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "platform/net/URL.hpp"

namespace corvane {

// The access token, asked anew for every request; an empty function or no answer sends none.
using HubAccessToken = std::function<std::optional<std::string>()>;

struct RepositoryTree {
    // One entry per file, sorted by path in text order.
    std::vector<RepoFile> files;
    // siblingsDigest of the revision record's sibling paths (equal to the files' paths).
    std::string siblingsDigest;

    bool operator==(const RepositoryTree&) const = default;
};

// What one tree listing may keep across all its pages; a listing past either cap is refused
// (malformedResponse naming the cap) as soon as it is passed, so memory stays proportional to the
// caps and one page, whatever the number of pages.
struct TreeListingLimits {
    // Files kept.
    std::size_t maximumFiles = 262'144;
    // The bytes of the kept files' paths and digest texts, summed.
    std::uint64_t maximumTextBytes = 64u << 20;

    bool operator==(const TreeListingLimits&) const = default;
};

class HuggingFaceTreeClient {
public:
    // The tree listing is cut off past this many pages.
    static constexpr std::size_t maximumTreePages = 1024;
    static constexpr double requestTimeoutSeconds = 60.0;

    HuggingFaceTreeClient(std::shared_ptr<HTTPTransport> transport, URL endpoint, HubAccessToken token = {},
                          TreeListingLimits limits = {});

    const TreeListingLimits& limits() const noexcept { return limits_; }

    const URL& endpoint() const noexcept { return endpoint_; }

    // `repository` must be a canonical "owner/name" and `revision` a 40-hex commit (checked
    // before any request).
    RepositoryTree fetchTree(std::string_view repository, std::string_view revision,
                             const CancellationToken& cancellation = CancellationToken()) const;
    // The file's bytes at the revision, or nothing when the hub answers 404.
    std::optional<HTTPBody> fetchFile(std::string_view path, std::string_view repository, std::string_view revision,
                                      const CancellationToken& cancellation = CancellationToken()) const;
    // The sibling paths of the revision record, whose "sha" must be the revision.
    RepositoryPathSet fetchRepositoryInfo(std::string_view repository, std::string_view revision,
                                          const CancellationToken& cancellation = CancellationToken()) const;

    // The request every hub call sends: "accept" and, when the token answers, "authorization".
    HTTPRequest hubRequest(const URL& url) const;

private:
    std::shared_ptr<HTTPTransport> transport_;
    URL endpoint_;
    HubAccessToken token_;
    TreeListingLimits limits_;
};

// The files of one tree page in page order. Throws CatalogError (malformedResponse) for a body
// that is not an array of objects and for the first entry that breaks a rule, a path repeated
// within the page included; entries of a type other than "file" are skipped.
std::vector<RepoFile> parseTreePage(std::string_view body, const CancellationToken& cancellation = {});

}  // namespace corvane
