#include "hub/testing/ScriptedResponder.hpp"

#include "hub/http/HTTPResponse.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace corvane::testing {

namespace {

std::string reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

std::string hex(std::size_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return text;
}

// Parses "METHOD target HTTP/x" and the header lines of a request head.
RecordedRequest parseHead(std::string_view head) {
    RecordedRequest request;
    auto lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    auto firstSpace = requestLine.find(' ');
    auto lastSpace = requestLine.rfind(' ');
    if (firstSpace != std::string_view::npos) {
        request.method = std::string(requestLine.substr(0, firstSpace));
        if (lastSpace > firstSpace)
            request.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    }
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.addHeader(line.substr(0, colon), trimmingSpacesAndTabs(line.substr(colon + 1)));
    }
    return request;
}

}  // namespace

ScriptedReply ScriptedReply::head(int status, const Fields& fields) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
    text += "\r\n";
    ScriptedReply reply;
    reply.send(text);
    return reply;
}

ScriptedReply ScriptedReply::complete(int status, Fields fields, std::string_view body) {
    fields.emplace_back("Content-Length", std::to_string(body.size()));
    ScriptedReply reply = head(status, fields);
    reply.send(body);
    return reply;
}

ScriptedReply ScriptedReply::redirect(int status, std::string_view location, Fields fields) {
    fields.emplace_back("Location", std::string(location));
    return complete(status, std::move(fields), "");
}

ScriptedReply& ScriptedReply::send(std::string_view bytes) {
    steps_.emplace_back(std::in_place_type<Send>, Send{std::string(bytes)});
    return *this;
}

ScriptedReply& ScriptedReply::pause(std::chrono::milliseconds duration) {
    steps_.emplace_back(std::in_place_type<Pause>, Pause{duration});
    return *this;
}

ScriptedReply& ScriptedReply::trickle(std::string_view bytes, std::size_t pieceBytes,
                                      std::chrono::milliseconds interval) {
    pieceBytes = std::max<std::size_t>(pieceBytes, 1);
    for (std::size_t offset = 0; offset < bytes.size(); offset += pieceBytes) {
        if (offset > 0) pause(interval);
        send(bytes.substr(offset, pieceBytes));
    }
    return *this;
}

ScriptedReply& ScriptedReply::chunk(std::string_view bytes) {
    return send(hex(bytes.size()) + "\r\n" + std::string(bytes) + "\r\n");
}

ScriptedReply& ScriptedReply::endChunks() { return send("0\r\n\r\n"); }

ScriptedReply& ScriptedReply::reset() {
    steps_.emplace_back(std::in_place_type<Reset>);
    return *this;
}

ScriptedResponder::ScriptedResponder(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("scripted responder: socket failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("scripted responder: bind or listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedResponder::~ScriptedResponder() { stop(); }

URL ScriptedResponder::url(std::string_view target) const { return *URL::parse(origin() + std::string(target)); }

std::string ScriptedResponder::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> ScriptedResponder::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::size_t ScriptedResponder::connectionCount() const {
    std::lock_guard guard(lock_);
    return connectionCount_;
}

void ScriptedResponder::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(lock_);
        for (int connection : connections_) ::shutdown(connection, SHUT_RDWR);
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) worker.join();
    ::close(listener_);
}

void ScriptedResponder::acceptLoop() {
    while (!stopping_) {
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard guard(lock_);
        if (stopping_) {
            ::close(connection);
            return;
        }
        ++connectionCount_;
        connections_.push_back(connection);
        workers_.emplace_back([this, connection] { serve(connection); });
    }
}

void ScriptedResponder::serve(int connection) {
    timeval timeout{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    bool reset = false;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < (64u << 10)) {
        ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        head.append(buffer, static_cast<std::size_t>(count));
    }
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
        RecordedRequest request = parseHead(std::string_view(head).substr(0, end));
        {
            std::lock_guard guard(lock_);
            requests_.push_back(request);
        }
        ScriptedReply reply = script_(request);
        for (const auto& step : reply.steps()) {
            if (std::holds_alternative<ScriptedReply::Reset>(step)) {
                // Closing with a zero linger time sends a reset instead of a FIN.
                linger abort{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                reset = true;
                break;
            }
            if (stopping_) break;
            if (const auto* send = std::get_if<ScriptedReply::Send>(&step)) {
                std::size_t sent = 0;
                while (sent < send->bytes.size()) {
                    ssize_t count =
                        ::send(connection, send->bytes.data() + sent, send->bytes.size() - sent, MSG_NOSIGNAL);
                    if (count <= 0) break;
                    sent += static_cast<std::size_t>(count);
                }
                if (sent < send->bytes.size()) break;
            } else {
                const auto& pause = std::get<ScriptedReply::Pause>(step);
                std::unique_lock guard(lock_);
                wake_.wait_for(guard, pause.duration, [this] { return stopping_.load(); });
            }
        }
    }
    std::lock_guard guard(lock_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), connection), connections_.end());
    if (!reset) ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
}

}  // namespace corvane::testing
