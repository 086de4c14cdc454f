#include "app/sample/SampleModelTreeTransport.hpp"

#include "hub/http/HTTPResponse.hpp"
#include "hub/plans/RepoFile.hpp"
#include "platform/net/URL.hpp"
#include "verification/unpublished/UnpublishedTreeTransport.hpp"

namespace corvane {
namespace {

// The stand-in name the sample's tree is registered under.
constexpr const char* sampleStandInRepository = "unpublished/corvane-sample-kimi-k3";

// Answers every request 404: the sample launch reaches nothing outside the machine.
class SampleModelOffline final : public HTTPTransport {
public:
    using HTTPTransport::download;
    using HTTPTransport::send;
    HTTPResponse send(const HTTPRequest&, const CancellationToken&) override { return HTTPResponse(404, {}); }
    HTTPResponse download(const HTTPRequest&, HTTPDownloadSink&, const CancellationToken&) override {
        return HTTPResponse(404, {});
    }
};

}  // namespace

SampleModelTreeTransport::SampleModelTreeTransport(const SampleModelRecord& record)
    : repository_(lowercasedASCII(record.repository.repoID)),
      trees_(std::make_shared<UnpublishedTreeTransport>(std::make_shared<SampleModelOffline>())) {
    trees_->registerTree({sampleStandInRepository, record.repository.revision}, record.files);
}

HTTPRequest SampleModelTreeTransport::standIn(const HTTPRequest& request) const {
    // "api/models/<owner>/<name>/..." of the sample's repository becomes the stand-in's route.
    std::vector<std::string> parts;
    for (const auto piece : nonEmptyPathPieces(request.url.path())) {
        parts.push_back(percentDecode(piece).value_or(std::string(piece)));
    }
    // At least one piece must follow the repository name, so "/api/models/owner/name" alone passes
    // unchanged. The name is compared in lower case on both sides, as repository_ was lowercased
    // at construction.
    if (parts.size() < 5 || parts[0] != "api" || parts[1] != "models" ||
        lowercasedASCII(parts[2] + "/" + parts[3]) != repository_) {
        return request;
    }
    std::vector<std::string> pieces{"api", "models"};
    for (const auto piece : nonEmptyPathPieces(sampleStandInRepository)) pieces.emplace_back(piece);
    // Everything after the name is kept: "/api/models/owner/name/tree/abc" becomes
    // "/api/models/unpublished/corvane-sample-kimi-k3/tree/abc". The pieces were decoded above for
    // the comparison, so they are encoded again below, and the query is carried over separately
    // because it is not part of the path.
    pieces.insert(pieces.end(), parts.begin() + 4, parts.end());
    std::string reference;
    for (const std::string& piece : pieces) reference += "/" + percentEncode(piece);
    if (request.url.query()) reference += "?" + *request.url.query();
    HTTPRequest rewritten = request;
    // Only the URL changes; the copy keeps the rest of the request, and keeps the old URL too if
    // the new one cannot be resolved.
    if (auto url = request.url.resolving(reference)) rewritten.url = std::move(*url);
    return rewritten;
}

HTTPResponse SampleModelTreeTransport::send(const HTTPRequest& request, const CancellationToken& cancellation) {
    return trees_->send(standIn(request), cancellation);
}

HTTPResponse SampleModelTreeTransport::download(const HTTPRequest& request, HTTPDownloadSink& sink,
                                                const CancellationToken& cancellation) {
    return trees_->download(standIn(request), sink, cancellation);
}

}  // namespace corvane
