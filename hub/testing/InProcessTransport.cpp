#include "hub/testing/InProcessTransport.hpp"

#include "hub/http/HTTPTransportError.hpp"

#include <stdexcept>

namespace corvane::testing {

HTTPResponse InProcessTransport::send(const HTTPRequest& request, const CancellationToken& cancellation) {
    if (cancellation.isCancelled()) throw HTTPTransportError(HTTPTransportError::Cancelled{});
    {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
    }
    return answer_(request);
}

HTTPResponse InProcessTransport::download(const HTTPRequest&, HTTPDownloadSink&, const CancellationToken&) {
    throw std::logic_error("the in-process transport serves no downloads");
}

std::vector<HTTPRequest> InProcessTransport::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

HTTPResponse jsonResponse(const std::string& body, const std::optional<std::string>& next) {
    HTTPHeaders headers{{"content-type", "application/json"}};
    if (next) headers["link"] = "<" + *next + ">; rel=\"next\"";
    return HTTPResponse(200, headers, HTTPBody(body.begin(), body.end()));
}

}  // namespace corvane::testing
