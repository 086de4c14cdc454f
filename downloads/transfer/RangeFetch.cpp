/*
 * Fetches one byte range into a borrowed descriptor and turns a bad answer into a single error.
 * fetchRange builds the request, wraps the descriptor in a sink and hands both to the transport.
 * An answer the transport throws as rejected is classified by rejectedAnswer; one it returns is
 * classified by judgeReturned. Both look at the served commit before the status code, and a
 * DiscardFailed from the sink's reject replaces the outcome that would otherwise be thrown. The
 * sink has to learn the expected commit and size before the download starts, and a guard object
 * retires it on every way out after that.
 */
#include "downloads/transfer/RangeFetch.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

#include "catalog/identity/HubURL.hpp"
#include "hub/errors/DownloadError.hpp"

namespace corvane {

namespace {

using Error = HTTPTransportError;

const char* const kMissingCommit = "the response did not identify its x-repo-commit";

// The offset reported is the first byte requested, not the point the transfer had reached.
DownloadError interrupted(const RangeFetchRequest& request, std::string text) {
    return DownloadError(DownloadError::Interrupted{request.path, request.range.lower, std::move(text)});
}

DownloadError transportStatus(const RangeFetchRequest& request, std::int64_t status) {
    return DownloadError(DownloadError::Transport{status, request.path, 0});
}

// The normalised commit a response names, or absent.
std::optional<std::string> servedCommit(const HTTPHeaders& headers) {
    auto found = headers.find("x-repo-commit");
    if (found == headers.end()) return std::nullopt;
    return HTTPDownloadSink::normalisedIdentity(found->second);
}

// An absent header gives nothing, and the callers then skip the size comparison: the header can
// contradict the plan but is not required.
std::optional<std::uint64_t> linkedSize(const HTTPHeaders& headers) {
    auto found = headers.find("x-linked-size");
    if (found == headers.end()) return std::nullopt;
    std::string_view text = trimmingWhitespace(found->second);
    // For example, " +1024 " is trimmed to "+1024" and parsed as "1024".
    if (text.starts_with("+")) text.remove_prefix(1);
    return parseDecimalUInt64(text);
}

// The error of an answer the sink refused: a moved commit first, then by status.
DownloadError rejectedAnswer(const RangeFetchRequest& request, const Error::ResponseRejected& rejected) {
    const auto commit = servedCommit(rejected.headers);
    if (commit && *commit != request.repo.revision) {
        return DownloadError(DownloadError::RevisionMoved{request.repo.revision, *commit, request.path});
    }
    // A 200 answers with the whole file, which means the server ignored the range.
    if (rejected.statusCode == 200) return DownloadError(DownloadError::RangeNotSupported{request.path});
    // A 206 can still be refused. The specific causes are tested first, so with 1000 bytes planned
    // and a linked size of 1200 the caller gets a size mismatch rather than a general
    // interruption.
    if (rejected.statusCode == 206) {
        if (!commit) return interrupted(request, kMissingCommit);
        const auto linked = linkedSize(rejected.headers);
        if (linked && *linked != request.sizeBytes) {
            return DownloadError(DownloadError::SizeMismatchCase{{request.path, request.sizeBytes, *linked}});
        }
        return interrupted(request, rejected.reason);
    }
    return transportStatus(request, rejected.statusCode);
}

// A failure the sink ended with, after the transport call threw or returned.
[[noreturn]] void throwSinkFailure(const RangeFetchRequest& request, const Error& failure, std::int64_t status) {
    // This one leaves as the transport's own error type, so the caller can tell a failed discard
    // from an ordinary failed download. Cancellation comes next, ahead of the status, so a 206
    // stopped midway is reported as cancelled and not as interrupted.
    if (std::holds_alternative<Error::DiscardFailed>(failure.errorCase())) throw failure;
    if (failure.isCancelled()) throw DownloadError(DownloadError::Cancelled{});
    if (status == 206) throw interrupted(request, failure.what());
    if (status == 200) throw DownloadError(DownloadError::RangeNotSupported{request.path});
    throw transportStatus(request, status);
}

// The decision on an answer the transport returned.
void judgeReturned(const RangeFetchRequest& request, HTTPDownloadSink& sink, const HTTPResponse& response) {
    // A failure of admit is kept instead of thrown at once, because the commit check below has to
    // come first.
    std::optional<Error> failure;
    try {
        sink.admit(response);
    } catch (const Error& error) {
        // reject returns the error to go on with, which may be a DiscardFailed in place of the one
        // passed in. A cancellation is kept as it is, without calling reject.
        failure = error.isCancelled() ? error : sink.reject(error);
    }
    const auto commit = servedCommit(response.headers);
    // Does not return: it has the sink reject the answer, then throws either the failed discard or
    // the given outcome. The code after each call relies on that, for instance when it
    // dereferences the commit's absence as already handled.
    auto rejectAfterBody = [&](const DownloadError& outcome, std::string reason) {
        const auto ended = sink.reject(
            Error(Error::ResponseRejected{response.statusCode, response.headers, response.body, std::move(reason)}));
        if (std::holds_alternative<Error::DiscardFailed>(ended.errorCase())) throw ended;
        throw outcome;
    };
    // Tested before the stored failure, so a moved commit is reported even when admit failed or
    // was cancelled.
    if (commit && *commit != request.repo.revision) {
        DownloadError moved(DownloadError::RevisionMoved{request.repo.revision, *commit, request.path});
        rejectAfterBody(moved, moved.what());
    }
    // Without a 206 there is no range to accept, even if admit raised nothing: a 404 becomes a
    // transport error carrying 404.
    if (response.statusCode != 206) {
        if (!failure) {
            if (response.statusCode == 200) throw DownloadError(DownloadError::RangeNotSupported{request.path});
            throw transportStatus(request, response.statusCode);
        }
        throwSinkFailure(request, *failure, response.statusCode);
    }
    if (!commit) {
        auto missing = interrupted(request, kMissingCommit);
        rejectAfterBody(missing, missing.what());
    }
    if (failure) throwSinkFailure(request, *failure, response.statusCode);
    // finish is reached only with a sealed sink. A transport that returns early is treated as an
    // interruption, after the sink has rejected the answer.
    if (sink.state() != HTTPDownloadSink::State::sealed) {
        const auto ended = sink.reject(Error(Error::InvalidSink{"the transport returned before sealing the response"}));
        if (std::holds_alternative<Error::DiscardFailed>(ended.errorCase())) throw ended;
        throw interrupted(request, ended.what());
    }
    try {
        sink.finish();
    } catch (const Error& error) {
        if (error.isCancelled()) throw DownloadError(DownloadError::Cancelled{});
        throw interrupted(request, error.what());
    }
    // Compared only after finish has succeeded, so a mismatch must still go through reject before
    // the error is thrown.
    const auto linked = linkedSize(response.headers);
    if (linked && *linked != request.sizeBytes) {
        const std::string text =
            "x-linked-size " + std::to_string(*linked) + " does not match " + std::to_string(request.sizeBytes);
        rejectAfterBody(DownloadError(DownloadError::SizeMismatchCase{{request.path, request.sizeBytes, *linked}}),
                        text);
    }
}

}  // namespace

HTTPRequest rangeRequest(const RangeFetchServices& services, const RangeFetchRequest& request) {
    HTTPRequest http;
    if (services.token) {
        if (auto token = services.token()) http.headers["authorization"] = "Bearer " + *token;
    }
    http.url =
        appendingHubPath(services.endpoint, {request.repo.repoID, "resolve", request.repo.revision, request.path});
    // Both ends are included: lower 0 and upper 1023 ask for 1024 bytes.
    http.byteRange = request.range;
    http.timeout = 60.0;
    return http;
}

void fetchRange(const RangeFetchServices& services, const RangeFetchRequest& request, JobCounters& counters,
                JobControl& control, const CancellationToken& task) {
    const HTTPRequest http = rangeRequest(services, request);
    // Cancelled by the task, by any control flag that stops transfers (pause included, so that a
    // slow answer cannot hold a pause) and, at the latest, when this request ends.
    const CancellationToken gate = task.child();
    // Held by pointer so that construction can fail inside the try block while the sink itself
    // lives until the function ends.
    std::unique_ptr<HTTPDownloadSink> sink;
    try {
        // The stop test reads the control flags directly as well as the gate, so it does not
        // depend on the stop handler, which is registered only later.
        sink = std::make_unique<HTTPDownloadSink>(
            request.descriptor, http, request.sizeBytes,
            [&counters](std::uint64_t bytes) { counters.addNetwork(bytes); },
            [&control, gate] {
                return control.cancelled() || control.persistenceAborted() || control.paused() || gate.isCancelled();
            },
            [](int descriptor, off_t length) { return ::ftruncate(descriptor, length); });
    } catch (const Error& error) {
        throw interrupted(request, error.what());
    }
    // Must precede the download, since the sink checks the answer against these values before it
    // writes.
    sink->expectOrigin({request.repo.revision, request.sizeBytes});

    // Declared after the sink and therefore destroyed before it, which keeps the reference valid
    // in the destructor. The token is held by value: copies of it act on the same cancellation
    // state, which is also how the stop handler reaches the transport.
    struct Retirement {
        HTTPDownloadSink& sink;
        JobCounters& counters;
        JobControl& control;
        CancellationToken gate;
        std::uint64_t handler;
        // Runs on success and on every throw below. The handler goes first, so the control keeps
        // no callback for a finished request, and the wasted total is read only after abort, when
        // the sink has nothing more to add.
        ~Retirement() {
            control.removeStopHandler(handler);
            gate.cancel();
            sink.abort();
            counters.addWasted(sink.wasted());
        }
    } retirement{*sink, counters, control, gate, control.addStopHandler([gate] { gate.cancel(); })};

    HTTPResponse response;
    try {
        response = services.transport.download(http, *sink, gate);
    } catch (const Error& error) {
        if (std::holds_alternative<Error::DiscardFailed>(error.errorCase())) throw;
        if (error.isCancelled()) throw DownloadError(DownloadError::Cancelled{});
        // The pointer refers into the caught error, so it stays valid for the whole handler,
        // including after the call to reject.
        if (const auto* rejected = std::get_if<Error::ResponseRejected>(&error.errorCase())) {
            const auto ended = sink->reject(error);
            if (std::holds_alternative<Error::DiscardFailed>(ended.errorCase())) throw ended;
            throw rejectedAnswer(request, *rejected);
        }
        throw interrupted(request, error.what());
    }
    judgeReturned(request, *sink, response);
}

}  // namespace corvane
