// Takes the body of one HTTP response (a whole object or one byte range of it) and writes it
// with positional writes into a file descriptor the caller owns. Nothing is written until the
// response proves it is exactly the bytes asked for (status, Content-Range, Content-Length,
// identity encoding); every later sight of the response must carry the same identity headers.
// A response that breaks its promise is thrown away back to where it started. The first
// failure is kept and thrown again by every later operation. All operations, writes included,
// run under the sink's own lock.
#pragma once

#include "hub/http/HTTPRequest.hpp"
#include "hub/http/HTTPResponse.hpp"
#include "hub/http/HTTPTransportError.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace corvane {

class HTTPDownloadSink {
public:
    enum class State { awaitingResponse, admitted, sealed, aborted };

    // The identity of an admitted response: each value trimmed of white space and line
    // breaks, the encoding also lower-cased; absent when the header is missing.
    struct AdmissionIdentity {
        std::int64_t statusCode = 0;
        std::optional<std::string> contentRange;
        std::optional<std::string> contentLength;
        std::optional<std::string> contentEncoding;
        std::optional<std::string> repoCommit;
        std::optional<std::string> linkedSHA256;
        std::optional<std::string> linkedSize;
        bool operator==(const AdmissionIdentity&) const = default;

        static AdmissionIdentity of(const HTTPResponse& response);
    };

    using OnBytes = std::function<void(std::uint64_t)>;
    using CancellationRequested = std::function<bool()>;
    // Truncates `descriptor` to `length`: 0 on success, -1 with errno set on failure.
    using TruncateOperation = std::function<int(int descriptor, off_t length)>;

    // Borrows `descriptor` (never opened, closed or moved here), whose current length must be
    // where the response's bytes begin. Throws HTTPTransportError (invalidSink).
    HTTPDownloadSink(int descriptor, HTTPRequest request, std::uint64_t expectedObjectLength, OnBytes onBytes,
                     CancellationRequested cancellationRequested, TruncateOperation truncateOperation);
    HTTPDownloadSink(const HTTPDownloadSink&) = delete;
    HTTPDownloadSink& operator=(const HTTPDownloadSink&) = delete;

    // What a 206 must say of the object it serves, checked at admission before any byte is
    // written: its "x-repo-commit" (normalised) equal to `commit`, and its "x-linked-size", when
    // sent, equal to `linkedSize`. Set before the transport call.
    struct ExpectedOrigin {
        std::string commit;
        std::uint64_t linkedSize = 0;
    };
    void expectOrigin(ExpectedOrigin expected);

    // Applies the admission rules to a response (its body is ignored); once admitted, a later
    // response must also carry the same identity.
    void admit(const HTTPResponse& response);
    // Writes one chunk of body bytes after the bytes already written.
    void receive(std::span<const std::uint8_t> chunk);
    // Ends the body: every expected byte must be in the file.
    void finish();
    // Throws the whole response away (the file truncated back to where it started) with
    // `failure` as the reason, and returns the failure the sink now carries.
    HTTPTransportError reject(const HTTPTransportError& failure);
    // Stops the sink without recording a failure.
    void abort();

    // Why `response` cannot supply the bytes `request` asks for, or absent when it can.
    static std::optional<std::string> admissionRefusal(const HTTPRequest& request, std::uint64_t expectedObjectLength,
                                                       std::uint64_t expectedBodyLength, const HTTPResponse& response);
    // Why a 206 does not come from `expected`, or absent when it does (or is no 206).
    static std::optional<std::string> originRefusal(const ExpectedOrigin& expected, const HTTPResponse& response);
    // An identity header's value: trimmed, a leading "W/" dropped, then one pair of surrounding
    // double quotes dropped (when more than one character remains).
    static std::string normalisedIdentity(std::string_view value);

    int descriptor() const noexcept { return descriptor_; }
    const HTTPRequest& request() const noexcept { return request_; }
    std::uint64_t expectedObjectLength() const noexcept { return expectedObjectLength_; }
    std::uint64_t writeOffset() const noexcept { return writeOffset_; }
    std::uint64_t expectedBodyLength() const noexcept { return expectedBodyLength_; }

    State state() const;
    std::uint64_t written() const;
    std::uint64_t received() const;
    std::uint64_t wasted() const;
    bool discardedWholeResponse() const;
    std::optional<HTTPTransportError> terminalFailure() const;
    std::optional<AdmissionIdentity> admittedIdentity() const;

private:
    int descriptor_;
    HTTPRequest request_;
    std::uint64_t expectedObjectLength_;
    std::uint64_t writeOffset_ = 0;
    std::uint64_t expectedBodyLength_ = 0;
    OnBytes onBytes_;
    CancellationRequested cancellationRequested_;
    TruncateOperation truncateOperation_;
    std::optional<ExpectedOrigin> expectedOrigin_;

    mutable std::mutex lock_;
    State state_ = State::awaitingResponse;
    std::uint64_t written_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t wasted_ = 0;
    bool discardedWholeResponse_ = false;
    std::optional<HTTPTransportError> terminalFailure_;
    std::optional<AdmissionIdentity> admittedIdentity_;

    // The helpers below run with lock_ held.
    bool cancelled() const;
    HTTPTransportError rejectLocked(const HTTPTransportError& failure);
    HTTPTransportError fail(const HTTPTransportError& failure);
    void checkFile();
    std::optional<HTTPTransportError> writeChunk(std::span<const std::uint8_t> chunk, std::uint64_t& writtenOfChunk);
};

std::ostream& operator<<(std::ostream& stream, HTTPDownloadSink::State state);

}  // namespace corvane
