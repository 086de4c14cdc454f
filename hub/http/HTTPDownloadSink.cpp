/*
 * Checks a response against the request, streams its body into the caller's descriptor and
 * confirms the resulting file length. The usual order is construction, an optional expectOrigin,
 * admit, one or more receive calls, then finish, which moves state_ from awaitingResponse through
 * admitted to sealed. Failures take one of two paths: fail leaves the bytes already written in the
 * file, while rejectLocked truncates the file back to writeOffset_. Both store terminalFailure_
 * and set state_ to aborted. The byte counters, the state and the failure share lock_, which is
 * not recursive, so code already holding it must use the helpers and not the public methods.
 */
#include "hub/http/HTTPDownloadSink.hpp"

#include "platform/files/FileError.hpp"
#include "platform/numbers/CheckedMath.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace corvane {

namespace {

using Error = HTTPTransportError;
// The sink holds a descriptor and no path, so write errors carry this fixed text where a file name
// would go.
constexpr const char* kLeaf = "<borrowed artifact leaf>";

// Byte counters stick at the largest 64-bit value when a sum overflows, so a huge total can never
// wrap round to a small one.
std::uint64_t saturatingAddHTTPDownloadSink(std::uint64_t a, std::uint64_t b) {
    return checkedAdd(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

Error invalidSink(std::string reason) { return Error(Error::InvalidSink{std::move(reason)}); }

// A missing header gives nullopt, while a blank one gives an empty string, so the two compare as
// different identities. The copy into std::string is needed because the trimmed view points into
// the local value.
std::optional<std::string> trimmedHeader(const HTTPResponse& response, std::string_view name) {
    auto value = response.value(name);
    if (!value) return std::nullopt;
    return std::string(trimmingWhitespace(*value));
}

}  // namespace

// The values are kept as text, not parsed, so a later response that writes the same number
// differently counts as changed. Only the encoding ignores case: "Identity" and "identity" are
// equal here. linkedSHA256 holds the x-linked-etag text with its quotes and any "W/" still in
// place.
HTTPDownloadSink::AdmissionIdentity HTTPDownloadSink::AdmissionIdentity::of(const HTTPResponse& response) {
    AdmissionIdentity identity;
    identity.statusCode = response.statusCode;
    identity.contentRange = trimmedHeader(response, "content-range");
    identity.contentLength = trimmedHeader(response, "content-length");
    identity.contentEncoding = trimmedHeader(response, "content-encoding");
    if (identity.contentEncoding) identity.contentEncoding = lowercasedASCII(*identity.contentEncoding);
    identity.repoCommit = trimmedHeader(response, "x-repo-commit");
    identity.linkedSHA256 = trimmedHeader(response, "x-linked-etag");
    identity.linkedSize = trimmedHeader(response, "x-linked-size");
    return identity;
}

HTTPDownloadSink::HTTPDownloadSink(int descriptor, HTTPRequest request, std::uint64_t expectedObjectLength,
                                   OnBytes onBytes, CancellationRequested cancellationRequested,
                                   TruncateOperation truncateOperation)
    : descriptor_(descriptor),
      request_(std::move(request)),
      expectedObjectLength_(expectedObjectLength),
      onBytes_(std::move(onBytes)),
      cancellationRequested_(std::move(cancellationRequested)),
      truncateOperation_(std::move(truncateOperation)) {
    // The body initialises the write window, then checks that the file ends exactly where that
    // window starts. For bytes 100 to 199 of a 1000-byte object, writeOffset_ is 100,
    // expectedBodyLength_ is 100 and the file must already be 100 bytes long. Without a range the
    // file must be empty.
    if (descriptor_ < 0) throw invalidSink("the borrowed descriptor is invalid");
    if (request_.byteRange) {
        const auto& range = *request_.byteRange;
        // With upper below the object length, the inclusive length computed below cannot overflow.
        // An expected length of zero refuses every range.
        if (range.lower > range.upper || range.upper >= expectedObjectLength_) {
            throw invalidSink("the requested byte range is outside the expected object");
        }
        writeOffset_ = range.lower;
        expectedBodyLength_ = range.upper - range.lower + 1;
    } else {
        writeOffset_ = 0;
        expectedBodyLength_ = expectedObjectLength_;
    }
    // Later code adds offsets and casts them to off_t without checking again, so the end of the
    // window must be proved to fit here.
    auto end = checkedAdd(writeOffset_, expectedBodyLength_);
    if (!end || *end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw invalidSink("the response offset is not representable by the filesystem API");
    }
    struct stat facts {};
    if (::fstat(descriptor_, &facts) != 0) throw invalidSink(systemErrorText(errno));
    if (!S_ISREG(facts.st_mode) || facts.st_size < 0) throw invalidSink("the borrowed leaf is not a regular file");
    // A shorter file would be left with a gap before the first written byte, and a longer one
    // would hold bytes past the start that this response did not supply.
    if (static_cast<std::uint64_t>(facts.st_size) != writeOffset_) {
        throw invalidSink("the borrowed leaf is " + std::to_string(facts.st_size) + " bytes; the response starts at " +
                          std::to_string(writeOffset_));
    }
}

// Tests run in a fixed order and the first mismatch supplies the reason: status, then range, then
// length, then encoding. It reads no sink state, so admit can apply it to first and repeated
// responses alike.
std::optional<std::string> HTTPDownloadSink::admissionRefusal(const HTTPRequest& request,
                                                              std::uint64_t expectedObjectLength,
                                                              std::uint64_t expectedBodyLength,
                                                              const HTTPResponse& response) {
    if (!request.byteRange) {
        if (response.statusCode != 200) return "a complete-object request requires 200 OK";
    } else {
        if (response.statusCode != 206) return "a byte-range request requires 206 Partial Content";
        auto range = response.contentRange();
        // A total sent as "*" does not parse, so it is refused like a missing header. The ordering
        // tests at the end matter to direct callers, since the constructor has already checked the
        // range of the sink's own request.
        if (!range || range->first != request.byteRange->lower || range->last != request.byteRange->upper ||
            range->total != expectedObjectLength || range->last < range->first || range->last >= range->total) {
            return "Content-Range does not exactly match the requested object range";
        }
    }
    auto contentLength = response.value("content-length");
    auto length = contentLength ? parseDecimalUInt64(trimmingWhitespace(*contentLength)) : std::nullopt;
    // A missing or unreadable length is refused too, so a response that does not state its size up
    // front is never admitted.
    if (!length || *length != expectedBodyLength) {
        return "Content-Length must equal " + std::to_string(expectedBodyLength);
    }
    if (auto encoding = response.value("content-encoding")) {
        std::string_view trimmed = trimmingWhitespace(*encoding);
        // A blank value counts as no encoding. "Identity" passes through the lower-casing, while
        // "gzip" is refused because its byte count and offsets would not be those of the object.
        if (!trimmed.empty() && lowercasedASCII(trimmed) != "identity") {
            return "Content-Encoding '" + std::string(trimmed) + "' is not byte-preserving identity";
        }
    }
    return std::nullopt;
}

// The callback runs with lock_ held, so it must not call the sink's locking methods. An empty
// callback means the sink is never cancelled.
bool HTTPDownloadSink::cancelled() const { return cancellationRequested_ && cancellationRequested_(); }

// The stored failure wins over the one passed in, so callers must throw the returned value. The
// file is not truncated: bytes written before the failure stay, and written_ still counts them.
HTTPTransportError HTTPDownloadSink::fail(const HTTPTransportError& failure) {
    if (!terminalFailure_) terminalFailure_ = failure;
    state_ = State::aborted;
    return *terminalFailure_;
}

HTTPTransportError HTTPDownloadSink::rejectLocked(const HTTPTransportError& failure) {
    // Set before truncating so that receive knows the totals are already settled and does not add
    // the current chunk to them again.
    discardedWholeResponse_ = true;
    wasted_ = received_;
    int result = 0;
    // An interrupted truncation is simply repeated; any other error ends the loop.
    do {
        result = truncateOperation_(descriptor_, static_cast<off_t>(writeOffset_));
    } while (result == -1 && errno == EINTR);
    if (result != 0) {
        // When the file could not be cut back, this failure takes the place of the rejection
        // reason, and written_ keeps its value because those bytes may still be in the file.
        terminalFailure_ = Error(Error::DiscardFailed{systemErrorText(errno)});
    } else {
        written_ = 0;
        terminalFailure_ = failure;
    }
    state_ = State::aborted;
    return *terminalFailure_;
}

HTTPTransportError HTTPDownloadSink::reject(const HTTPTransportError& failure) {
    std::lock_guard guard(lock_);
    return rejectLocked(failure);
}

// The file and the counters are left alone. With no failure stored, the next admit, receive or
// finish records an invalidSink failure of its own, unless an earlier failure or a cancellation
// comes first.
void HTTPDownloadSink::abort() {
    std::lock_guard guard(lock_);
    state_ = State::aborted;
}

// admit reads this only while awaiting the first response, so a value set after admission has no
// effect.
void HTTPDownloadSink::expectOrigin(ExpectedOrigin expected) {
    std::lock_guard guard(lock_);
    expectedOrigin_ = std::move(expected);
}

// For example, W/"abc" becomes abc. A lone quote character is kept, because it cannot be both the
// opening and the closing one.
std::string HTTPDownloadSink::normalisedIdentity(std::string_view value) {
    std::string_view text = trimmingWhitespace(value);
    if (text.starts_with("W/")) text.remove_prefix(2);
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return std::string(text);
}

std::optional<std::string> HTTPDownloadSink::originRefusal(const ExpectedOrigin& expected,
                                                           const HTTPResponse& response) {
    // A complete 200 response passes without any origin check.
    if (response.statusCode != 206) return std::nullopt;
    auto commit = response.value("x-repo-commit");
    if (!commit) return "the response did not identify its x-repo-commit";
    auto served = normalisedIdentity(*commit);
    // Only the served value is normalised and the comparison is case-sensitive, so the expected
    // commit must already be in its bare form.
    if (served != expected.commit) {
        return "x-repo-commit " + served + " does not match " + expected.commit;
    }
    if (auto linked = response.value("x-linked-size")) {
        std::string_view text = trimmingWhitespace(*linked);
        // A leading plus sign is dropped before parsing, so "+1024" reads as 1024.
        if (text.starts_with("+")) text.remove_prefix(1);
        auto size = parseDecimalUInt64(text);
        if (size && *size != expected.linkedSize) {
            return "x-linked-size " + std::to_string(*size) + " does not match " + std::to_string(expected.linkedSize);
        }
    }
    return std::nullopt;
}

// A stored failure comes before cancellation, so a sink that has already failed keeps reporting
// the same cause. Every refusal below goes through rejectLocked and therefore truncates the file.
void HTTPDownloadSink::admit(const HTTPResponse& response) {
    std::lock_guard guard(lock_);
    if (terminalFailure_) throw *terminalFailure_;
    if (cancelled()) throw fail(Error(Error::Cancelled{}));
    auto rejected = [&](std::string reason) {
        return rejectLocked(
            Error(Error::ResponseRejected{response.statusCode, response.headers, response.body, std::move(reason)}));
    };
    switch (state_) {
        case State::awaitingResponse:
            if (auto refusal = admissionRefusal(request_, expectedObjectLength_, expectedBodyLength_, response)) {
                throw rejected(*refusal);
            }
            if (expectedOrigin_) {
                if (auto refusal = originRefusal(*expectedOrigin_, response)) throw rejected(*refusal);
            }
            admittedIdentity_ = AdmissionIdentity::of(response);
            state_ = State::admitted;
            return;
        case State::admitted:
        // A repeated response changes nothing when it matches. When it differs, the bytes already
        // written can no longer be tied to one source, so the whole body is discarded, even after
        // sealing.
        case State::sealed:
            if (auto refusal = admissionRefusal(request_, expectedObjectLength_, expectedBodyLength_, response)) {
                throw rejected(*refusal);
            }
            if (AdmissionIdentity::of(response) != admittedIdentity_) {
                throw rejected("response authority changed after body admission");
            }
            return;
        // Only abort() leads here, since the other routes to this state also store a failure,
        // which was thrown above.
        case State::aborted:
            throw fail(invalidSink("the response was aborted"));
    }
}

// Progress is reported through writtenOfChunk rather than written_, so receive can still account
// for a partial write after an error or an exception. Short writes continue from where they
// stopped, and cancellation is checked again before each attempt.
std::optional<HTTPTransportError> HTTPDownloadSink::writeChunk(std::span<const std::uint8_t> chunk,
                                                               std::uint64_t& writtenOfChunk) {
    while (writtenOfChunk < chunk.size()) {
        if (cancelled()) return Error(Error::Cancelled{});
        // writeOffset + expectedBodyLength fits in off_t (checked at construction) and this
        // write stays below it.
        auto offset = static_cast<off_t>(writeOffset_ + written_ + writtenOfChunk);
        ssize_t result = ::pwrite(descriptor_, chunk.data() + writtenOfChunk, chunk.size() - writtenOfChunk, offset);
        if (result > 0) {
            writtenOfChunk += static_cast<std::uint64_t>(result);
        } else if (result == 0) {
            // Treating zero as an error keeps the loop from spinning without progress.
            return Error(Error::WriteFailed{kLeaf, "pwrite returned zero"});
        } else if (errno != EINTR) {
            return Error(Error::WriteFailed{kLeaf, systemErrorText(errno)});
        }
    }
    return std::nullopt;
}

// Counts the chunk first, then writes or refuses it, and throws only after the lock is released.
// Unless a counter saturates or a truncation fails, received_ equals written_ plus wasted_ after
// each call.
void HTTPDownloadSink::receive(std::span<const std::uint8_t> chunk) {
    const std::uint64_t n = chunk.size();
    std::optional<HTTPTransportError> failure;
    {
        std::lock_guard guard(lock_);
        received_ = saturatingAddHTTPDownloadSink(received_, n);
        if (terminalFailure_) {
            wasted_ = saturatingAddHTTPDownloadSink(wasted_, n);
            failure = *terminalFailure_;
        } else {
            std::uint64_t writtenOfChunk = 0;
            std::optional<HTTPTransportError> stepFailure;
            try {
                switch (state_) {
                    case State::awaitingResponse:
                        stepFailure = invalidSink("body bytes arrived before a response was admitted");
                        break;
                    case State::aborted:
                        stepFailure = invalidSink("body bytes arrived after the response was aborted");
                        break;
                    case State::sealed:
                        stepFailure = rejectLocked(Error(Error::ResponseBodyLength{expectedBodyLength_, received_}));
                        break;
                    case State::admitted:
                        if (cancelled()) {
                            stepFailure = Error(Error::Cancelled{});
                        } else if (n > expectedBodyLength_ - written_) {
                            stepFailure = rejectLocked(Error(Error::ResponseBodyLength{
                                expectedBodyLength_, saturatingAddHTTPDownloadSink(written_, n)}));
                        } else {
                            stepFailure = writeChunk(chunk, writtenOfChunk);
                            if (!stepFailure) written_ += n;
                        }
                        break;
                }
            } catch (const HTTPTransportError& error) {
                stepFailure = error;
            } catch (const std::exception& error) {
                stepFailure = Error(Error::WriteFailed{kLeaf, error.what()});
            }
            if (stepFailure) {
                // A rejection already counted everything as wasted and emptied `written`.
                if (!discardedWholeResponse_) {
                    written_ += writtenOfChunk;
                    // If 4 bytes of a 10-byte chunk reached the file, written_ grows by 4 and
                    // wasted_ by 6.
                    if (writtenOfChunk < n) wasted_ = saturatingAddHTTPDownloadSink(wasted_, n - writtenOfChunk);
                }
                // After a rejection this returns the failure rejectLocked stored, which may be
                // DiscardFailed.
                failure = fail(*stepFailure);
            }
        }
    }
    // Runs after the lock is released, so the callback may query the sink without deadlock. It
    // reports refused chunks too, before the failure is thrown.
    if (n > 0 && onBytes_) onBytes_(n);
    if (failure) throw *failure;
}

// Compares the real file length with the end of the window, which catches a file that was
// shortened or extended through another route.
void HTTPDownloadSink::checkFile() {
    struct stat facts {};
    if (::fstat(descriptor_, &facts) != 0) throw fail(invalidSink(systemErrorText(errno)));
    if (facts.st_size < 0) throw fail(invalidSink(systemErrorText(EOVERFLOW)));
    const std::uint64_t sealedEnd = writeOffset_ + expectedBodyLength_;
    if (static_cast<std::uint64_t>(facts.st_size) != sealedEnd) {
        throw fail(invalidSink("the borrowed leaf is " + std::to_string(facts.st_size) + " bytes after a " +
                               std::to_string(sealedEnd) + "-byte seal"));
    }
}

void HTTPDownloadSink::finish() {
    std::lock_guard guard(lock_);
    if (terminalFailure_) throw *terminalFailure_;
    if (cancelled()) throw fail(Error(Error::Cancelled{}));
    switch (state_) {
        case State::admitted:
            // A short body fails without truncation, so the part that arrived stays in the file.
            // An expected length of zero passes with no receive call at all.
            if (written_ != expectedBodyLength_) {
                throw fail(Error(Error::ResponseBodyLength{expectedBodyLength_, written_}));
            }
            checkFile();
            state_ = State::sealed;
            return;
        // Calling finish again is allowed and measures the file afresh, so a sealed sink can still
        // fail if the length has changed since.
        case State::sealed:
            checkFile();
            return;
        case State::awaitingResponse:
        case State::aborted:
            throw fail(invalidSink("no successful response was admitted"));
    }
}

// Each reader locks for its own call only, so values from two successive calls may belong to
// different moments.
HTTPDownloadSink::State HTTPDownloadSink::state() const {
    std::lock_guard guard(lock_);
    return state_;
}
std::uint64_t HTTPDownloadSink::written() const {
    std::lock_guard guard(lock_);
    return written_;
}
std::uint64_t HTTPDownloadSink::received() const {
    std::lock_guard guard(lock_);
    return received_;
}
std::uint64_t HTTPDownloadSink::wasted() const {
    std::lock_guard guard(lock_);
    return wasted_;
}
bool HTTPDownloadSink::discardedWholeResponse() const {
    std::lock_guard guard(lock_);
    return discardedWholeResponse_;
}
// Returned as a copy, because a reference would be read outside the lock.
std::optional<HTTPTransportError> HTTPDownloadSink::terminalFailure() const {
    std::lock_guard guard(lock_);
    return terminalFailure_;
}
std::optional<HTTPDownloadSink::AdmissionIdentity> HTTPDownloadSink::admittedIdentity() const {
    std::lock_guard guard(lock_);
    return admittedIdentity_;
}

std::ostream& operator<<(std::ostream& stream, HTTPDownloadSink::State state) {
    switch (state) {
        case HTTPDownloadSink::State::awaitingResponse:
            return stream << "awaitingResponse";
        case HTTPDownloadSink::State::admitted:
            return stream << "admitted";
        case HTTPDownloadSink::State::sealed:
            return stream << "sealed";
        case HTTPDownloadSink::State::aborted:
            return stream << "aborted";
    }
    // Reached only for a value outside the enumerators, for which nothing is printed.
    return stream;
}

}  // namespace corvane
