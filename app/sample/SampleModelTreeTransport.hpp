// Where the sample model's verification reads its published tree: the hub's tree and revision
// requests for the sample's repository are answered from the sample's record (as an unpublished
// stand-in of the same files), and every other request is answered 404 without touching the network.
#pragma once

#include <memory>

#include "app/sample/SampleModelFolder.hpp"
#include "hub/http/HTTPTransport.hpp"

namespace corvane {

class UnpublishedTreeTransport;

class SampleModelTreeTransport final : public HTTPTransport {
public:
    explicit SampleModelTreeTransport(const SampleModelRecord& record);

    using HTTPTransport::download;
    using HTTPTransport::send;
    HTTPResponse send(const HTTPRequest& request, const CancellationToken& cancellation) override;
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink,
                          const CancellationToken& cancellation) override;

private:
    HTTPRequest standIn(const HTTPRequest& request) const;

    std::string repository_;
    std::shared_ptr<UnpublishedTreeTransport> trees_;
};

}  // namespace corvane
