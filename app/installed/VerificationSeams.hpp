// What the installed-models registry needs from the desktop around a verification: the notification
// of a finished run, the background-work bracket that keeps it alive, and their values.
#pragma once

#include <optional>
#include <string>

namespace corvane {

struct VerificationAnnouncement {
    std::string rootPath;
    std::string title;
    std::string body;
    bool isFailure = false;
    bool operator==(const VerificationAnnouncement&) const = default;
};

// Posts a finished verification's notification; asks for permission once per process.
class VerificationAnnouncing {
public:
    virtual ~VerificationAnnouncing() = default;
    virtual void announce(const VerificationAnnouncement& announcement) = 0;
    // Asks for permission to show alerts with sounds; the answer is not kept.
    virtual void requestAuthorization() = 0;
    bool didRequestAuthorization = false;
};

// Keeps a verification running while the application is in the background.
class VerificationBackgroundWork {
public:
    virtual ~VerificationBackgroundWork() = default;
    virtual void begin(const std::string& title, const std::string& detail) = 0;
    virtual void end() = 0;
};

// The background work of this build: it marks itself running and never expires.
class UnsuspendedVerificationWork final : public VerificationBackgroundWork {
public:
    void begin(const std::string&, const std::string&) override { isRunning = true; }
    void end() override { isRunning = false; }
    bool isRunning = false;
    std::optional<std::string> refusal;
};

}  // namespace corvane
