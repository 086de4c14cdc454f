// The hub as the input scripts it, for the targets of the hub clients: responses in the order
// requests arrive, each a head block ("<status>" then "<name>: <value>" lines) and a body, parts
// ending at a line "##file##".
#pragma once

#include <string_view>
#include <vector>

#include "hub/http/HTTPTransport.hpp"

namespace corvane::fuzz {

std::vector<HTTPResponse> scriptedResponses(std::string_view input);

// Answers requests in turn from the responses; past the last one, 404.
class ScriptedTransport final : public HTTPTransport {
public:
    explicit ScriptedTransport(std::vector<HTTPResponse> responses) : responses_(std::move(responses)) {}
    HTTPResponse send(const HTTPRequest& request, const CancellationToken& cancellation) override;
    HTTPResponse download(const HTTPRequest& request, HTTPDownloadSink& sink,
                          const CancellationToken& cancellation) override;

private:
    std::vector<HTTPResponse> responses_;
    std::size_t next_ = 0;
};

}  // namespace corvane::fuzz
