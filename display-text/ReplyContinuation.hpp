// The seam through which a reply in progress would be carried on while the application is not in
// front, and its only implementation here, which does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

class ReplyBackgroundContinuation {
public:
    virtual ~ReplyBackgroundContinuation() = default;
    // A reply started streaming for the conversation.
    virtual void begin(const std::string& conversationID) = 0;
    // Reading progress of the prompt in units done of units total, with its short text.
    virtual void update(std::int64_t unitsDone, std::int64_t unitsTotal, const std::string& text) = 0;
    // The reply ended (finished, failed or stopped).
    virtual void end() = 0;
    // Whether the platform can carry a reply on in the background at all.
    virtual bool isAvailable() const = 0;
};

class UnavailableReplyContinuation final : public ReplyBackgroundContinuation {
public:
    void begin(const std::string&) override {}
    void update(std::int64_t, std::int64_t, const std::string&) override {}
    void end() override {}
    bool isAvailable() const override { return false; }
};

}  // namespace corvane
