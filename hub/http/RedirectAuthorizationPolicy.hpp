// Which redirects may carry a request's authorization: only those whose target stays at the
// origin (scheme, host, port with defaults) the request named, and only while every earlier
// hop stayed there too.
#pragma once

#include "hub/http/HTTPRequest.hpp"
#include "platform/net/URL.hpp"

#include <optional>
#include <string>

namespace corvane {

using HTTPRedirectOrigin = URLOrigin;

struct RedirectAuthorizationPolicy {
    // The request URL's origin; absent when it has none, so that no redirect target is at it.
    std::optional<HTTPRedirectOrigin> origin;
    // The authorization value exactly as the request gave it.
    std::string value;

    // The policy of a request with an "Authorization" header (any letter case) whose value is
    // not blank; absent otherwise.
    static std::optional<RedirectAuthorizationPolicy> of(const HTTPRequest& request);

    bool isAtOrigin(const URL& url) const;

    bool operator==(const RedirectAuthorizationPolicy&) const = default;
};

// Decides the "Authorization" header of each hop of one request's redirect chain.
class RedirectAuthorization {
public:
    explicit RedirectAuthorization(const HTTPRequest& request) : policy_(RedirectAuthorizationPolicy::of(request)) {}

    // Records a redirect to `target`; once a hop leaves the origin the chain never regains
    // the header.
    void redirect(const std::optional<URL>& target);
    // The authorization value to send to `url` on the hop after the redirects recorded so
    // far: absent means the header must be removed. Without a policy the request's own
    // headers are left as they are (`keepRequestHeaders`).
    std::optional<std::string> valueFor(const URL& url) const;
    bool keepsRequestHeaders() const noexcept { return !policy_; }
    bool chainStayedAtOrigin() const noexcept { return chainStayedAtOrigin_; }

private:
    std::optional<RedirectAuthorizationPolicy> policy_;
    bool chainStayedAtOrigin_ = true;
};

}  // namespace corvane
