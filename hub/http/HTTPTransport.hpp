// The seam every hub request goes through: fetch a whole response, or stream a response's
// body into a download sink. Both block the calling thread until the request ends and stop
// early when `cancellation` is cancelled (failing with HTTPTransportError cancelled).
#pragma once

#include "hub/http/HTTPDownloadSink.hpp"
#include "hub/http/HTTPRequest.hpp"
#include "hub/http/HTTPResponse.hpp"
#include "platform/concurrency/CancellationToken.hpp"

namespace corvane {

class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;

    // The whole response, whatever its status; the body is every byte received.
    virtual HTTPResponse send(const HTTPRequest& request, const CancellationToken& cancellation) = 0;
    // A 2xx response goes through the sink's admission and its body into the sink, which is
    // finished before this returns; the returned response has no body. Any other status is
    // returned with at most the first 65,536 bytes of its body, the sink untouched.
    virtual HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink,
                                  const CancellationToken& cancellation) = 0;

    HTTPResponse send(const HTTPRequest& request) { return send(request, CancellationToken()); }
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink) {
        return download(request, sink, CancellationToken());
    }
};

}  // namespace corvane
