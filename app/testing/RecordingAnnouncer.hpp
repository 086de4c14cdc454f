// An announcer that keeps what it was asked to post and how often permission was asked for.
#pragma once

#include <vector>

#include "app/installed/VerificationSeams.hpp"

namespace corvane::testing {

class RecordingAnnouncer final : public VerificationAnnouncing {
public:
    void announce(const VerificationAnnouncement& announcement) override { posted.push_back(announcement); }
    void requestAuthorization() override { ++authorizationRequests; }

    std::vector<VerificationAnnouncement> posted;
    int authorizationRequests = 0;
};

}  // namespace corvane::testing
