/*
 * Turns libcurl's callbacks into one result per hop. Header lines build the status and fields; the
 * blank line ending the head decides whether the hop is a redirect, feeds the sink or is buffered,
 * and the body callback follows that decision. Exceptions raised on the way are stored and the
 * callback returns 0, since they must not unwind through libcurl's C frames; finishHop rethrows
 * them after the transfer. The order per hop is startHop, the transfer, finishHop and, for a
 * redirect, captureOriginRedirect before the next startHop clears the headers.
 */
#include "hub/http/ResponseCollector.hpp"

#include "hub/http/HTTPTransportError.hpp"
#include "hub/http/URLLoadingError.hpp"

#include <array>
#include <span>

namespace corvane {

namespace {

bool isFollowedRedirectStatus(std::int64_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status code of a status line "HTTP/<version> <code> <reason>", or absent.
std::optional<std::int64_t> statusCodeOf(std::string_view line) {
    auto space = line.find(' ');
    // "HTTP/1.1 200 OK" has its space at index 8, so the code sits at 9 to 11 and index 12 must be
    // a space or the end of the line; "HTTP/1.1 2000" gives no status.
    if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
    auto code = parseDecimalUInt64(line.substr(space + 1, 3));
    if (!code || (line.size() > space + 4 && line[space + 4] != ' ')) return std::nullopt;
    return static_cast<std::int64_t>(*code);
}

constexpr std::array<const char*, 3> kOriginIdentityHeaders = {"x-linked-size", "x-linked-etag", "x-repo-commit"};

}  // namespace

ResponseCollector::ResponseCollector(HTTPDownloadSink* sink, ResponseCollectorLimits limits,
                                     CancellationToken cancellation)
    : sink_(sink), limits_(limits), cancellation_(std::move(cancellation)) {}

void ResponseCollector::install(CURL* easy) {
    // libcurl keeps the raw this pointer, so the collector must outlive the transfers made on the
    // handle.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ResponseCollector::headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ResponseCollector::writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &ResponseCollector::progressCallback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Without this libcurl would not call the progress callback, and neither cancellation nor the
    // collector's idle limit would take effect.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

// failure_, headBytes_ and the captured origin headers are not reset: they belong to the whole
// request, so the head limit counts all hops together.
void ResponseCollector::startHop(const URL& url) {
    hopURL_ = url;
    status_.reset();
    headers_.clear();
    lastHeaderName_.clear();
    headComplete_ = false;
    isRedirect_ = false;
    bodyToSink_ = false;
    stoppedDeliberately_ = false;
    buffer_.clear();
    // Restarts the idle clock, so time spent before this hop does not count against it.
    lastActivity_ = std::chrono::steady_clock::now();
    idleTimedOut_ = false;
}

void ResponseCollector::keepFailure(std::exception_ptr failure) {
    // The first failure is the one that ended the transfer; a later one must not hide it.
    if (!failure_) failure_ = std::move(failure);
}

HTTPHeaders ResponseCollector::effectiveHeaders() const {
    HTTPHeaders headers = headers_;
    if (capturedOriginRedirect_) {
        for (const char* name : kOriginIdentityHeaders) {
            // Erased even when the first redirect lacked the field, so a value from a later host
            // never passes for the origin's.
            headers.erase(name);
            auto origin = originHeaders_.find(name);
            if (origin != originHeaders_.end()) headers[name] = origin->second;
        }
    }
    return headers;
}

void ResponseCollector::captureOriginRedirect() {
    if (capturedOriginRedirect_) return;
    originHeaders_ = headers_;
    capturedOriginRedirect_ = true;
}

std::size_t ResponseCollector::onHeaderLine(const char* data, std::size_t size) {
    if (failure_) return 0;
    lastActivity_ = std::chrono::steady_clock::now();
    // Counts raw bytes, line ends included, and runs before the trailer check below, so interim
    // heads and trailers use up the same allowance.
    headBytes_ += size;
    if (headBytes_ > limits_.maximumHeadBytes) {
        keepFailure(std::make_exception_ptr(URLLoadingError(URLLoadingError::HeadTooLarge{limits_.maximumHeadBytes})));
        return 0;
    }
    // Trailer fields after a chunked body do not change the response's head.
    if (headComplete_) return size;

    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        status_ = statusCodeOf(line);
        // A new status line starts a new head, so fields of an earlier interim response are
        // dropped.
        headers_.clear();
        lastHeaderName_.clear();
        return size;
    }
    if (line.empty()) {
        // The end of a head; interim 1xx heads are followed by the real one.
        if (!status_ || (*status_ >= 100 && *status_ < 200 && *status_ != 101)) return size;
        headComplete_ = true;
        return onHeadComplete() ? size : 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !lastHeaderName_.empty()) {
        // A folded line continues the previous field: "a: b" followed by an indented "c" gives "b
        // c".
        headers_[lastHeaderName_] += " " + std::string(trimmingSpacesAndTabs(line));
        return size;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size;
    std::string name = lowercasedASCII(line.substr(0, colon));
    std::string value(trimmingSpacesAndTabs(line.substr(colon + 1)));
    auto [entry, inserted] = headers_.try_emplace(name, value);
    if (!inserted) entry->second += ", " + value;
    lastHeaderName_ = std::move(name);
    return size;
}

bool ResponseCollector::onHeadComplete() {
    const std::int64_t status = *status_;
    if (isFollowedRedirectStatus(status) && headers_.contains("location")) {
        // The redirect's body is never read: the transfer stops here and the next hop begins.
        isRedirect_ = true;
        // Returning false makes the header callback return 0, which libcurl reports as
        // CURLE_WRITE_ERROR; this flag lets finishHop tell that stop from a real failure.
        stoppedDeliberately_ = true;
        return false;
    }
    if (sink_ && status >= 200 && status < 300) {
        try {
            sink_->admit(HTTPResponse(status, effectiveHeaders()));
        } catch (...) {
            keepFailure(std::current_exception());
            return false;
        }
        bodyToSink_ = status == 200 || status == 206;
        return true;
    }
    if (!sink_) {
        auto length = headers_.find("content-length");
        if (length != headers_.end()) {
            auto declared = parseDecimalUInt64(trimmingWhitespace(length->second));
            // Refuses early, before any body is received. onBody still counts the bytes, because
            // the declared length can be missing or unreadable.
            if (declared && *declared > limits_.maximumBodyBytes) {
                keepFailure(
                    std::make_exception_ptr(URLLoadingError(URLLoadingError::BodyTooLarge{limits_.maximumBodyBytes})));
                return false;
            }
        }
    }
    return true;
}

std::size_t ResponseCollector::onBody(const char* data, std::size_t size) {
    if (failure_ || isRedirect_) return 0;
    lastActivity_ = std::chrono::steady_clock::now();
    std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(data), size);
    if (sink_) {
        if (bodyToSink_) {
            try {
                sink_->receive(chunk);
            } catch (...) {
                keepFailure(std::current_exception());
                return 0;
            }
            return size;
        }
        // A response the sink did not take: keep its first bytes to diagnose it, then stop.
        std::size_t room = static_cast<std::size_t>(limits_.diagnosticBodyBytes - buffer_.size());
        // The buffer never exceeds the diagnostic limit, so computing the room cannot wrap. With a
        // limit of 65,536, 60,000 bytes held and 10,000 arriving, 5,536 are kept and the transfer
        // stops.
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min(room, size)));
        if (buffer_.size() >= limits_.diagnosticBodyBytes) {
            stoppedDeliberately_ = true;
            return 0;
        }
        return size;
    }
    // Checked before the insert, so the buffer never grows past the limit; a body of exactly the
    // limit is accepted.
    if (buffer_.size() + size > limits_.maximumBodyBytes) {
        keepFailure(std::make_exception_ptr(URLLoadingError(URLLoadingError::BodyTooLarge{limits_.maximumBodyBytes})));
        return 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    return size;
}

ResponseCollector::HopResult ResponseCollector::finishHop(CURLcode code, const char* errorText) {
    // Must come before the code is examined: a stored failure ended the transfer through a
    // callback, and libcurl knows it only as a write error.
    if (failure_) std::rethrow_exception(failure_);
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        // The idle limit and cancellation both abort through the progress callback; idleTimedOut_
        // tells them apart.
        if (idleTimedOut_) throw URLLoadingError(URLLoadingError::TimedOut{});
        throw HTTPTransportError(HTTPTransportError::Cancelled{});
    }
    // A redirect or a full diagnostic buffer ends the transfer on purpose and is handled below
    // like a success. The flag alone is not enough: any other code is still a failure.
    const bool deliberateStop = code == CURLE_WRITE_ERROR && stoppedDeliberately_;
    if (code != CURLE_OK && !deliberateStop) {
        if (code == CURLE_OPERATION_TIMEDOUT) throw URLLoadingError(URLLoadingError::TimedOut{});
        // These codes mean a non-HTTP answer only while no status line has been read; after one
        // they are reported as network failures.
        if (!status_ && (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL)) {
            throw HTTPTransportError(HTTPTransportError::NotHTTP{hopURL_.textWithoutUserInfo()});
        }
        if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
            code == CURLE_COULDNT_CONNECT) {
            using Reason = URLLoadingError::CannotConnect::Reason;
            const Reason reason = code == CURLE_COULDNT_RESOLVE_HOST    ? Reason::hostNotFound
                                  : code == CURLE_COULDNT_RESOLVE_PROXY ? Reason::proxyNotFound
                                                                        : Reason::connectionFailed;
            throw URLLoadingError(URLLoadingError::CannotConnect{hopURL_.host(), reason});
        }
        std::string message = curl_easy_strerror(code);
        if (errorText && *errorText) message += ": " + std::string(errorText);
        throw URLLoadingError(URLLoadingError::Network{static_cast<int>(code), std::move(message)});
    }
    // Even a transfer that libcurl counts as complete needs a readable status and the blank line
    // that ends its head.
    if (!status_ || !headComplete_) {
        throw HTTPTransportError(HTTPTransportError::NotHTTP{hopURL_.textWithoutUserInfo()});
    }
    // at() finds the field, because onHeadComplete sets isRedirect_ only when "location" is
    // present.
    if (isRedirect_) return Redirect{std::string(trimmingWhitespace(headers_.at("location")))};
    if (sink_ && bodyToSink_) {
        // Reached only when libcurl reported success, since a body going to the sink never sets
        // stoppedDeliberately_. An exception from finish goes straight to the caller, as no
        // libcurl frame is on the stack here.
        sink_->finish();
        return HTTPResponse(*status_, effectiveHeaders());
    }
    return HTTPResponse(*status_, effectiveHeaders(), std::move(buffer_));
}

std::size_t ResponseCollector::headerCallback(char* data, std::size_t size, std::size_t count, void* context) {
    return static_cast<ResponseCollector*>(context)->onHeaderLine(data, size * count);
}

std::size_t ResponseCollector::writeCallback(char* data, std::size_t size, std::size_t count, void* context) {
    return static_cast<ResponseCollector*>(context)->onBody(data, size * count);
}

// libcurl calls this at least once a second, also while no data moves.
int ResponseCollector::progressCallback(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* collector = static_cast<ResponseCollector*>(context);
    // Cancellation is tested first, so it wins when the idle limit has passed too. A nonzero
    // return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
    if (collector->cancellation_.isCancelled()) return 1;
    if (std::chrono::steady_clock::now() - collector->lastActivity_ > collector->limits_.idleTimeout) {
        collector->idleTimedOut_ = true;
        return 1;
    }
    return 0;
}

}  // namespace corvane
