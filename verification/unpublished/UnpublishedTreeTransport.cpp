/*
 * Serves repository metadata for containers that exist only locally, so that hub client code can
 * ask about them as it would about a published repository. registerTree fills a map guarded by a
 * mutex; send parses the URL into a route, copies the matching tree out of the map and renders it
 * as JSON. Requests that do not parse as such a route go to the wrapped transport.
 */
#include "verification/unpublished/UnpublishedTreeTransport.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "hub/http/HTTPResponse.hpp"
#include "verification/unpublished/UnpublishedCodedK3Tree.hpp"

namespace corvane {
namespace {

using Refusal = UnpublishedCodedK3Tree::Refusal;

// The request path as text, percent escapes decoded where they are well formed.
std::string decodedPath(const URL& url) { return percentDecode(url.path()).value_or(url.path()); }

// For ".../unpublished/Foo/tree/abc" the key is "unpublished/foo", spelled as the keys of trees_
// are, and rest is {"tree", "abc"}.
struct Route {
    std::string key;
    std::vector<std::string> rest;
};

// "api/models/unpublished/<name>/..." with at least one more part: the lower-cased repository id
// and the parts after it.
std::optional<Route> unpublishedRoute(const URL& url) {
    std::vector<std::string> parts;
    for (const auto piece : nonEmptyPathPieces(url.path())) {
        // Decoding comes after the split, so an escaped slash stays inside its part instead of
        // creating another one.
        parts.push_back(percentDecode(piece).value_or(std::string(piece)));
    }
    if (parts.size() <= 5 || parts[0] != "api" || parts[1] != "models" || lowercasedASCII(parts[2]) != "unpublished") {
        return std::nullopt;
    }
    return Route{lowercasedASCII(parts[2] + "/" + parts[3]), {parts.begin() + 4, parts.end()}};
}

HTTPResponse notFound() { return HTTPResponse(404, {}); }

HTTPResponse okJSON(const std::string& text) { return HTTPResponse(200, {}, HTTPBody(text.begin(), text.end())); }

}  // namespace

UnpublishedTreeTransport::UnpublishedTreeTransport(std::shared_ptr<HTTPTransport> base) : base_(std::move(base)) {}

void UnpublishedTreeTransport::registerTree(const HuggingFaceRepoRef& repository, std::vector<RepoFile> files) {
    const std::string key = lowercasedASCII(repository.repoID);
    if (!key.starts_with("unpublished/")) {
        throw Refusal(repository.repoID + " is not an unpublished stand-in and is fetched from the Hub");
    }
    const std::lock_guard guard(lock_);
    // One revision is held per id: registering a second replaces the first, and requests for the
    // old revision then get a 404.
    trees_.insert_or_assign(key, Registered{repository.revision, std::move(files)});
}

HTTPResponse UnpublishedTreeTransport::send(const HTTPRequest& request, const CancellationToken& cancellation) {
    const auto route = unpublishedRoute(request.url);
    if (!route) return base_->send(request, cancellation);
    std::optional<Registered> registered;
    {
        const std::lock_guard guard(lock_);
        // The tree is copied under the lock, so the JSON below is built without holding it and a
        // concurrent registerTree cannot change the list midway.
        if (const auto found = trees_.find(route->key); found != trees_.end()) registered = found->second;
    }
    // The rest must be exactly a kind and a revision. The id was matched in lower case, but the
    // revision must match letter for letter.
    if (!registered || route->rest.size() != 2 || route->rest[1] != registered->revision) return notFound();
    const std::string& kind = route->rest[0];
    if (kind == "revision") {
        nlohmann::ordered_json siblings = nlohmann::ordered_json::array();
        for (const RepoFile& file : registered->files) siblings.push_back({{"rfilename", file.path}});
        const nlohmann::ordered_json answer{{"sha", registered->revision}, {"siblings", siblings}};
        return okJSON(answer.dump());
    }
    if (kind == "tree") {
        nlohmann::json entries = nlohmann::json::array();
        for (const RepoFile& file : registered->files) {
            nlohmann::json entry{{"type", "file"}, {"path", file.path}, {"size", file.sizeBytes}};
            // A Git blob digest goes in the entry's own "oid"; any other digest goes under "lfs"
            // with the size repeated, so the place of the digest tells a reader which kind it is.
            if (file.digest.algorithm() == DigestAlgorithm::gitBlobSHA1) {
                entry["oid"] = file.digest.carriedText();
            } else {
                entry["lfs"] = {{"oid", file.digest.carriedText()}, {"size", file.sizeBytes}};
            }
            entries.push_back(std::move(entry));
        }
        return okJSON(entries.dump());
    }
    return notFound();
}

HTTPResponse UnpublishedTreeTransport::download(const HTTPRequest& request, HTTPDownloadSink& sink,
                                                const CancellationToken& cancellation) {
    const std::string path = decodedPath(request.url);
    // The route test covers API paths. The text search also catches file paths such as
    // "/unpublished/name/resolve/rev/index.json", which are not API routes, and it runs on the
    // decoded path so that escapes do not hide the segment.
    if (unpublishedRoute(request.url) || path.find("/unpublished/") != std::string::npos) {
        throw Refusal("an unpublished container is never downloaded: " + path);
    }
    return base_->download(request, sink, cancellation);
}

}  // namespace corvane
