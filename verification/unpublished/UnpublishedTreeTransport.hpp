// A hub transport that answers the tree and revision requests of registered unpublished
// repositories (ids beginning "unpublished/") from memory, refuses every download of an
// unpublished file, and hands every other request to the transport it wraps unchanged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "hub/plans/RepoFile.hpp"

namespace corvane {

class UnpublishedTreeTransport final : public HTTPTransport {
public:
    explicit UnpublishedTreeTransport(std::shared_ptr<HTTPTransport> base);

    // Stores (or replaces) the tree under the lower-cased repository id. Throws
    // UnpublishedCodedK3Tree::Refusal for an id that does not begin "unpublished/".
    void registerTree(const HuggingFaceRepoRef& repository, std::vector<RepoFile> files);

    using HTTPTransport::download;
    using HTTPTransport::send;
    // Tree and revision answers for a registered tree (404 for an unregistered or other
    // revision, or another request kind); other requests go to the wrapped transport.
    HTTPResponse send(const HTTPRequest& request, const CancellationToken& cancellation) override;
    // Throws UnpublishedCodedK3Tree::Refusal for an unpublished route or any path containing
    // "/unpublished/"; other downloads go to the wrapped transport.
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink,
                          const CancellationToken& cancellation) override;

private:
    struct Registered {
        std::string revision;
        std::vector<RepoFile> files;
    };
    std::shared_ptr<HTTPTransport> base_;
    std::mutex lock_;
    std::map<std::string, Registered> trees_;
};

}  // namespace corvane
