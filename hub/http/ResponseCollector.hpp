// Collects one request's responses from libcurl's callbacks, hop by hop: the status and
// lower-cased headers of each response (repeated fields joined with ", "), the first redirect's
// headers (whose hub identity headers stand for the whole chain), the sink's admission at the
// end of a 2xx head (so a refused response is cut off before any body byte), the body into the
// sink or a bounded buffer, and cancellation. All callbacks run on the thread performing the
// transfer, so the collector needs no lock; the sink has its own.
#pragma once

#include "hub/http/HTTPDownloadSink.hpp"
#include "hub/http/HTTPResponse.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "platform/net/URL.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace corvane {

struct ResponseCollectorLimits {
    std::uint64_t maximumBodyBytes = 0;
    std::uint64_t maximumHeadBytes = 0;
    std::uint64_t diagnosticBodyBytes = 0;
    // The longest time without a byte from the server (connecting included).
    std::chrono::milliseconds idleTimeout{60000};
};

class ResponseCollector {
public:
    struct Redirect {
        std::string location;  // the Location value, trimmed
    };
    using HopResult = std::variant<Redirect, HTTPResponse>;

    ResponseCollector(HTTPDownloadSink* sink, ResponseCollectorLimits limits, CancellationToken cancellation);
    ResponseCollector(const ResponseCollector&) = delete;
    ResponseCollector& operator=(const ResponseCollector&) = delete;

    // Installs the callbacks on `easy`.
    void install(CURL* easy);
    // Clears the per-response state before a hop to `url`.
    void startHop(const URL& url);
    // The outcome of the hop libcurl just ended with `code`: a redirect to follow, or the
    // final response. Throws the first failure seen (a sink's failure included),
    // HTTPTransportError cancelled, notHTTP, or a URLLoadingError.
    HopResult finishHop(CURLcode code, const char* errorText);
    // Keeps the current (redirect) response's headers as the origin's, once per request.
    void captureOriginRedirect();

    // The latest response's headers with the hub identity headers taken from the first
    // redirect once there was one.
    HTTPHeaders effectiveHeaders() const;

private:
    HTTPDownloadSink* sink_;
    ResponseCollectorLimits limits_;
    CancellationToken cancellation_;

    HTTPHeaders originHeaders_;
    bool capturedOriginRedirect_ = false;
    std::uint64_t headBytes_ = 0;

    URL hopURL_;
    std::optional<std::int64_t> status_;
    HTTPHeaders headers_;
    std::string lastHeaderName_;
    bool headComplete_ = false;
    bool isRedirect_ = false;
    bool bodyToSink_ = false;
    bool stoppedDeliberately_ = false;
    HTTPBody buffer_;
    std::exception_ptr failure_;
    std::chrono::steady_clock::time_point lastActivity_;
    bool idleTimedOut_ = false;

    std::size_t onHeaderLine(const char* data, std::size_t size);
    std::size_t onBody(const char* data, std::size_t size);
    bool onHeadComplete();
    void keepFailure(std::exception_ptr failure);

    static std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* context);
    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* context);
    static int progressCallback(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

}  // namespace corvane
