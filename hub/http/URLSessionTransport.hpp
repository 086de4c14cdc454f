// The HTTP transport over libcurl. Each request gets its own connection state and collector;
// redirects are followed here, not by libcurl, so that every hop goes only to http or https,
// keeps the byte range and "Accept-Encoding: identity", and carries the authorization only
// while the chain stays at the request's origin. The request's timeout is an idle timeout
// (connecting, or no byte for that long), never a limit on the whole transfer. No .netrc and
// no credentials from URLs are used, and nothing about a request's headers is logged.
#pragma once

#include "hub/http/HTTPTransport.hpp"

#include <cstdint>
#include <optional>

namespace corvane {

struct HTTPTransportConfiguration {
    // Replaces every request's own timeout when set (tests shorten idle waits with it).
    std::optional<double> idleTimeoutOverride;
    // The largest body `send` keeps; a larger one fails with URLLoadingError bodyTooLarge.
    std::uint64_t maximumBodyBytes = 8u << 20;
    // Redirects followed per request; one more fails with URLLoadingError tooManyRedirects.
    int maximumRedirects = 10;
    // The largest response head (all its header lines) accepted per request.
    std::uint64_t maximumHeadBytes = 256u << 10;
    // libcurl's receive buffer: the size of the chunks handed to a sink.
    long receiveBufferBytes = 512L << 10;
};

class URLSessionTransport final : public HTTPTransport {
public:
    // The body of a download's non-2xx response is kept up to this many bytes.
    static constexpr std::uint64_t kDiagnosticBodyBytes = 65536;

    explicit URLSessionTransport(HTTPTransportConfiguration configuration = {});

    using HTTPTransport::download;
    using HTTPTransport::send;
    HTTPResponse send(const HTTPRequest& request, const CancellationToken& cancellation) override;
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink,
                          const CancellationToken& cancellation) override;

    const HTTPTransportConfiguration& configuration() const noexcept { return configuration_; }

private:
    HTTPTransportConfiguration configuration_;

    HTTPResponse run(const HTTPRequest& request, HTTPDownloadSink* sink, const CancellationToken& cancellation) const;
};

}  // namespace corvane
