// A raw-socket HTTP responder on 127.0.0.1 for scripted faults: each connection's request is
// recorded and answered by a script of exact bytes, pauses and an early close, so a test can
// produce what a well-behaved server never sends (a 200 to a ranged request, a lying
// Content-Length, a chunked or encoded body, a body cut off, reset or trickled, any redirect). One
// request per connection; the connection closes when the script ends.
#pragma once

#include "hub/testing/RecordedRequest.hpp"
#include "platform/net/URL.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::testing {

class ScriptedReply {
public:
    struct Send {
        std::string bytes;
    };
    struct Pause {
        std::chrono::milliseconds duration;
    };
    // Ends the script by aborting the connection: a TCP reset instead of an orderly close.
    struct Reset {};
    using Step = std::variant<Send, Pause, Reset>;
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // A status line and exactly `fields` (nothing is added: no Content-Length unless given).
    static ScriptedReply head(int status, const Fields& fields);
    // A head with `fields` plus a correct Content-Length, and the body.
    static ScriptedReply complete(int status, Fields fields, std::string_view body);
    // A redirect to `location` with an empty body.
    static ScriptedReply redirect(int status, std::string_view location, Fields fields = {});

    ScriptedReply& send(std::string_view bytes);
    ScriptedReply& pause(std::chrono::milliseconds duration);
    // Sends `bytes` in pieces of `pieceBytes`, pausing `interval` before each piece after the first.
    ScriptedReply& trickle(std::string_view bytes, std::size_t pieceBytes, std::chrono::milliseconds interval);
    // Sends `bytes` as one chunk of a chunked body; `endChunks` sends the last chunk.
    ScriptedReply& chunk(std::string_view bytes);
    ScriptedReply& endChunks();
    // Aborts the connection with a reset (no further steps run).
    ScriptedReply& reset();

    const std::vector<Step>& steps() const noexcept { return steps_; }

private:
    std::vector<Step> steps_;
};

class ScriptedResponder {
public:
    using Script = std::function<ScriptedReply(const RecordedRequest& request)>;

    explicit ScriptedResponder(Script script);
    ~ScriptedResponder();
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>" followed by `target`.
    URL url(std::string_view target = "/") const;
    std::string origin() const;

    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far.
    std::size_t connectionCount() const;
    // Stops accepting, interrupts pauses and closes every connection; the destructor calls it.
    void stop();

private:
    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex lock_;
    std::condition_variable_any wake_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::size_t connectionCount_ = 0;

    void acceptLoop();
    void serve(int connection);
};

}  // namespace corvane::testing
