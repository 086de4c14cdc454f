// The hub's JSON answers: a tree page alone, and the tree client over a transport that answers
// every request from the input (the revision record first, then tree pages with their "link"
// headers), so revision checks, page parsing and paging run as they do against the hub. Each
// response is a head block ("<status>\n<name>: <value>\n...") and a body, parts ending at a line
// "##file##".
#include <charconv>

#include "fuzz/support/FuzzSupport.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"

using namespace corvane;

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

// Answers requests in turn from the input's responses; past the last one, 404.
class ScriptedTransport final : public HTTPTransport {
public:
    explicit ScriptedTransport(std::vector<HTTPResponse> responses) : responses_(std::move(responses)) {}
    HTTPResponse send(const HTTPRequest&, const CancellationToken&) override {
        if (next_ >= responses_.size()) return HTTPResponse(404, {}, HTTPBody{});
        return responses_[next_++];
    }
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink&,
                          const CancellationToken& cancellation) override {
        return send(request, cancellation);
    }

private:
    std::vector<HTTPResponse> responses_;
    std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] { (void)parseTreePage(text); });
    const auto parts = fuzz::splitInput(text, fuzz::fileSeparator, 16);
    std::vector<HTTPResponse> responses;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) responses.push_back(responseOf(parts[i], parts[i + 1]));
    if (parts.size() % 2 == 1) responses.push_back(responseOf("200", parts.back()));
    const auto endpoint = URL::parse("https://hub.example");
    const std::string revision = "0123456789abcdef0123456789abcdef01234567";
    // One session as the catalog makes it: the revision record, then the tree's pages.
    const HuggingFaceTreeClient client(std::make_shared<ScriptedTransport>(responses), *endpoint);
    fuzz::refusalsAllowed([&] { (void)client.fetchRepositoryInfo("owner/name", revision); });
    fuzz::refusalsAllowed([&] { (void)client.fetchTree("owner/name", revision); });
    return 0;
}
