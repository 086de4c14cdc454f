// An HTTP transport that never touches the network: each request is recorded and answered by a
// function in the test, for cases that would take a real server thousands of round trips (a
// listing of a thousand pages) or that a server cannot produce (a response without a body).
#pragma once

#include "hub/http/HTTPTransport.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace corvane::testing {

class InProcessTransport final : public HTTPTransport {
public:
    using Answer = std::function<HTTPResponse(const HTTPRequest& request)>;

    explicit InProcessTransport(Answer answer) : answer_(std::move(answer)) {}

    using HTTPTransport::download;
    using HTTPTransport::send;
    HTTPResponse send(const HTTPRequest& request, const CancellationToken& cancellation) override;
    // Downloads are not served: throws std::logic_error.
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink,
                          const CancellationToken& cancellation) override;

    std::vector<HTTPRequest> requests() const;

private:
    Answer answer_;
    mutable std::mutex lock_;
    std::vector<HTTPRequest> requests_;
};

// A 200 response with a JSON body and, when given, a "link" header naming `next` as rel="next".
HTTPResponse jsonResponse(const std::string& body, const std::optional<std::string>& next = std::nullopt);

}  // namespace corvane::testing
