// One ranged request of a hub file into its open part file: builds the resolve request, hands the
// body to a download sink that admits only a 206 of the planned commit and size (checked before any
// byte is written), and turns every way the answer can go wrong into a DownloadError. The request
// stops early when the job is paused, cancelled or its persistence aborted, or the task is cancelled.
#pragma once

#include <cstdint>
#include <string>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/events/DownloadEventHub.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "platform/concurrency/CancellationToken.hpp"

namespace corvane {

// Where ranged requests go: the transport, the hub's base URL and the optional token provider
// (asked once per request; its token goes only into the request's authorization header).
struct RangeFetchServices {
    HTTPTransport& transport;
    URL endpoint;
    HubAccessToken token;
};

struct RangeFetchRequest {
    std::string path;             // repository-relative path of the file
    std::uint64_t sizeBytes = 0;  // planned size
    ClosedByteRange range;        // first byte = the part file's current length
    HuggingFaceRepoRef repo;      // repository and pinned commit
    int descriptor = -1;          // the open part file, borrowed
};

// The resolve request of one range: "<endpoint>/<owner>/<name>/resolve/<revision>/<path>", the
// range, a 60-second timeout and an authorization header only when the provider yields a token.
HTTPRequest rangeRequest(const RangeFetchServices& services, const RangeFetchRequest& request);

// On return the part file is exactly range.upper + 1 bytes long, every byte admitted. A rejected
// answer is cut away again; a failure in the transport leaves the bytes it admitted. Body bytes go
// to `counters`' network total, rejected bytes to its wasted total. Throws DownloadError
// (cancelled when the job was paused, cancelled or its persistence aborted during the request, or
// `task` was cancelled), HTTPTransportError discardFailed, or what the transport throws otherwise.
void fetchRange(const RangeFetchServices& services, const RangeFetchRequest& request, JobCounters& counters,
                JobControl& control, const CancellationToken& task);

}  // namespace corvane
