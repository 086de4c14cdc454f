/*
 * Performs a GET with libcurl and follows redirects itself. Both public calls meet in run, where a
 * null sink means that the whole body is returned. run checks the request, sets up one handle for
 * all hops and loops: it builds the hop's headers, lets the collector gather the response, then
 * returns it or resolves the next URL. The collector and the authorization state live outside the
 * loop, so the head byte count, the origin's headers and a lost authorization carry over from hop
 * to hop.
 */
#include "hub/http/URLSessionTransport.hpp"

#include "hub/http/HTTPTransportError.hpp"
#include "hub/http/RedirectAuthorizationPolicy.hpp"
#include "hub/http/ResponseCollector.hpp"
#include "hub/http/URLLoadingError.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace {

// Global setup must finish before a handle is made; call_once makes concurrent constructors wait
// for the first one.
void initialiseLibcurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// RFC 9110 token characters.
bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header goes out as one line: a token name and a value without CR, LF or NUL.
void checkSendable(const HTTPHeaders& headers) {
    for (const auto& [name, value] : headers) {
        bool nameOK = !name.empty() && std::all_of(name.begin(), name.end(), isTokenCharacter);
        // The explicit length 3 matters: without it the view would end at the NUL and the search
        // would not look for that character.
        bool valueOK = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
        if (!nameOK || !valueOK) throw URLLoadingError(URLLoadingError::InvalidRequestHeader{name});
    }
}

void append(HeaderList& list, const std::string& name, const std::string& value) {
    // libcurl removes a header given as "Name:"; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure libcurl returns null and leaves the old list alone, so list keeps owning it until
    // success. The release then comes before the reset, because the extended list contains the old
    // nodes and freeing them would leave it dangling.
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (!extended) throw std::bad_alloc();
    (void)list.release();
    list.reset(extended);
}

// The header lines of one hop: the request's own fields, the authorization the redirect
// chain allows, identity encoding, and the byte range.
HeaderList hopHeaders(const HTTPRequest& request, bool isFirstHop, const RedirectAuthorization& authorization,
                      const URL& url) {
    const auto range = request.rangeHeaderValue();
    // The first hop goes to the URL the caller named, so the caller's header is sent as given.
    // Later hops drop it and ask valueFor instead, which returns nothing once the chain has left
    // the origin.
    const bool decideAuthorization = !isFirstHop && !authorization.keepsRequestHeaders();
    HeaderList list;
    for (const auto& [name, value] : request.headers) {
        const std::string lowered = lowercasedASCII(name);
        // Replaced by identity below, which asks for the body unencoded, so that lengths and
        // ranges refer to the content itself.
        if (lowered == "accept-encoding") continue;
        // A Range header set by the caller is kept only when the request yields no range of its
        // own, so the two never go out together.
        if (lowered == "range" && range) continue;
        if (lowered == "authorization" && decideAuthorization) continue;
        append(list, name, value);
    }
    if (decideAuthorization) {
        if (auto value = authorization.valueFor(url)) append(list, "Authorization", *value);
    }
    append(list, "Accept-Encoding", "identity");
    if (range) append(list, "Range", *range);
    return list;
}

}  // namespace

URLSessionTransport::URLSessionTransport(HTTPTransportConfiguration configuration) : configuration_(configuration) {
    initialiseLibcurl();
}

HTTPResponse URLSessionTransport::send(const HTTPRequest& request, const CancellationToken& cancellation) {
    return run(request, nullptr, cancellation);
}

HTTPResponse URLSessionTransport::download(const HTTPRequest& request, HTTPDownloadSink& sink,
                                           const CancellationToken& cancellation) {
    return run(request, &sink, cancellation);
}

HTTPResponse URLSessionTransport::run(const HTTPRequest& request, HTTPDownloadSink* sink,
                                      const CancellationToken& cancellation) const {
    if (!URLOrigin::of(request.url)) {
        throw URLLoadingError(
            URLLoadingError::UnsupportedURL{"the request URL is not an http or https URL with a host"});
    }
    checkSendable(request.headers);
    if (cancellation.isCancelled()) throw HTTPTransportError(HTTPTransportError::Cancelled{});

    double timeout = configuration_.idleTimeoutOverride.value_or(request.timeout);
    // NaN, infinity, zero and negative values fall back to 60 seconds.
    if (!std::isfinite(timeout) || timeout <= 0) timeout = 60.0;
    // The cap of 1e6 seconds gives 1,000,000,000 ms, which still fits a 32-bit long. A timeout of
    // 0.0001 s rounds to 0 and is raised to 1, because libcurl reads a zero connect timeout as its
    // default.
    const long timeoutMilliseconds = std::max(1L, std::lround(std::min(timeout, 1e6) * 1000.0));
    // Rounded up, so 1.2 s becomes 2 and the backup limit is not shorter than the collector's.
    const long timeoutSeconds = std::max(1L, static_cast<long>(std::ceil(std::min(timeout, 1e6))));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw std::bad_alloc();
    CURL* handle = easy.get();
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The loop below follows redirects, because the authorization must be decided anew for each
    // target.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(handle, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    // Keeps a proxy's CONNECT reply out of the header callback, which would take it for the
    // server's response.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMilliseconds);
    // The collector ends a transfer idle for the timeout; libcurl's low-speed limit backs it up.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, configuration_.receiveBufferBytes);

    ResponseCollectorLimits limits;
    limits.maximumBodyBytes = configuration_.maximumBodyBytes;
    limits.maximumHeadBytes = configuration_.maximumHeadBytes;
    limits.diagnosticBodyBytes = kDiagnosticBodyBytes;
    limits.idleTimeout = std::chrono::milliseconds(timeoutMilliseconds);
    ResponseCollector collector(sink, limits, cancellation);
    collector.install(handle);
    RedirectAuthorization authorization(request);

    URL current = request.url;
    for (int redirects = 0;; ++redirects) {
        HeaderList headers = hopHeaders(request, redirects == 0, authorization, current);
        // User info must go, as CURLOPT_DISALLOW_USERNAME_IN_URL makes libcurl refuse a URL that
        // has it.
        const std::string target = current.withoutFragment().textWithoutUserInfo();
        curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        // A hop that was stopped at its redirect can leave text here, which must not end up in a
        // later hop's message.
        errorText[0] = '\0';
        collector.startHop(current);
        CURLcode code = curl_easy_perform(handle);
        // headers is freed when this iteration ends or finishHop throws, so the handle must not
        // keep pointing to it.
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
        auto result = collector.finishHop(code, errorText);

        if (auto* response = std::get_if<HTTPResponse>(&result)) return std::move(*response);
        const auto& redirect = std::get<ResponseCollector::Redirect>(result);
        collector.captureOriginRedirect();
        // With a limit of 5, up to six requests are made, and a redirect answered to the sixth
        // throws.
        if (redirects == configuration_.maximumRedirects) {
            throw URLLoadingError(URLLoadingError::TooManyRedirects{configuration_.maximumRedirects});
        }
        auto next = current.resolving(redirect.location);
        // Must precede the next hopHeaders call, whose authorization depends on the redirects
        // recorded so far.
        authorization.redirect(next);
        if (!next || !URLOrigin::of(*next)) {
            throw URLLoadingError(URLLoadingError::UnsupportedURL{
                "a redirect leads to a URL that is not an http or https URL with a host"});
        }
        current = *next;
    }
}

}  // namespace corvane
