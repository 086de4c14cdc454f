/*
 * Turns one fuzz input into a queue of HTTP responses and plays it back to a client.
 * scriptedResponses cuts the input into parts and pairs them as head and body, and responseOf
 * parses each pair. ScriptedTransport then hands the results out by position, whatever the request
 * asks for; send and download share that position.
 */
#include "fuzz/support/ScriptedHub.hpp"

#include <charconv>

#include "fuzz/support/FuzzSupport.hpp"

namespace corvane::fuzz {

namespace {

HTTPResponse responseOf(std::string_view head, std::string_view body) {
    HTTPHeaders headers;
    std::int64_t status = 200;
    bool first = true;
    while (!head.empty()) {
        const auto end = head.find('\n');
        const auto line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (first) {
            first = false;
            std::int64_t parsed = 0;
            const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), parsed);
            // A first line that does not start with a number, or overflows 64 bits, leaves the
            // status at 200 and is read as a header instead. "404 x" gives 404, as parsing stops
            // at the space.
            if (ec == std::errc()) {
                status = parsed;
                continue;
            }
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers[std::string(line.substr(0, colon))] = std::string(trimmingSpacesAndTabs(line.substr(colon + 1)));
    }
    return HTTPResponse(status, headers, HTTPBody(body.begin(), body.end()));
}

}  // namespace

std::vector<HTTPResponse> scriptedResponses(std::string_view input) {
    const auto parts = splitInput(input, fileSeparator, 32);
    std::vector<HTTPResponse> responses;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) responses.push_back(responseOf(parts[i], parts[i + 1]));
    // An unpaired last part becomes the body of a 200: three parts give two responses, and a
    // single part still gives one.
    if (parts.size() % 2 == 1) responses.push_back(responseOf("200", parts.back()));
    return responses;
}

HTTPResponse ScriptedTransport::send(const HTTPRequest&, const CancellationToken&) {
    if (next_ >= responses_.size()) return HTTPResponse(404, {}, HTTPBody{});
    return responses_[next_++];
}

HTTPResponse ScriptedTransport::download(const HTTPRequest& request, HTTPDownloadSink&,
                                         const CancellationToken& cancellation) {
    return send(request, cancellation);
}

}  // namespace corvane::fuzz
