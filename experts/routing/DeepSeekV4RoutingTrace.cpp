/*
 * Opens the dump file under strict conditions and appends one text line per recorded layer call.
 * The shared instance is built from the environment on first use, and a null result means there is
 * no dump, so callers must test the pointer before recording. Recording formats the routing first,
 * then takes the lock to number and write the line, which keeps numbers and lines in step between
 * threads.
 */
#include "experts/routing/DeepSeekV4RoutingTrace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "experts/accounting/EnvironmentSwitch.hpp"
#include "experts/common/SummaryText.hpp"

namespace corvane {

namespace {

void warn(const std::string& path, std::string_view reason) {
    std::cerr << "routing dump: not writing to '" << path << "': " << reason << '\n';
}

// Writes all of `text` at the end of the file, through interruptions and short writes.
bool writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that makes no progress counts as a failure, otherwise the loop might never end.
        if (written == 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

DeepSeekV4RoutingTrace* DeepSeekV4RoutingTrace::shared() {
    // A function static is initialised once even with concurrent callers, so a null result is kept
    // too and later environment changes have no effect.
    static const std::unique_ptr<DeepSeekV4RoutingTrace> instance =
        fromEnvironment(environmentSwitch::processEntry(environmentKey));
    return instance.get();
}

std::unique_ptr<DeepSeekV4RoutingTrace> DeepSeekV4RoutingTrace::fromEnvironment(
    const std::map<std::string, std::string>& environment) {
    const auto path = environmentSwitch::trimmedValue(environment, environmentKey);
    if (!path || path->empty()) return nullptr;
    return open(*path);
}

std::unique_ptr<DeepSeekV4RoutingTrace> DeepSeekV4RoutingTrace::open(const std::string& path) {
    constexpr int writing = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    int descriptor = ::open(path.c_str(), writing | O_CREAT | O_EXCL, 0644);
    if (descriptor < 0 && errno == EEXIST) {
        // Exclusive creation fails with EEXIST on anything already at the path, even a dangling
        // link. The non-blocking flag keeps this second open from waiting on a pipe that has no
        // reader.
        descriptor = ::open(path.c_str(), writing | O_NONBLOCK);
        if (descriptor < 0) {
            warn(path, errno == ELOOP ? "it is a symbolic link" : "it exists and cannot be opened");
            return nullptr;
        }
        struct stat facts {};
        // Asks the descriptor, not the path, so the answers describe the file that was opened even
        // if the path has since come to name another.
        if (::fstat(descriptor, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size != 0) {
            ::close(descriptor);
            warn(path, "it exists and is not an empty file");
            return nullptr;
        }
    }
    if (descriptor < 0) return nullptr;
    return std::unique_ptr<DeepSeekV4RoutingTrace>(new DeepSeekV4RoutingTrace(descriptor));
}

DeepSeekV4RoutingTrace::DeepSeekV4RoutingTrace(int descriptor) : descriptor_(descriptor) {}

DeepSeekV4RoutingTrace::~DeepSeekV4RoutingTrace() { ::close(descriptor_); }

void DeepSeekV4RoutingTrace::record(std::int64_t layer, const std::vector<std::vector<std::int64_t>>& rows) {
    std::string routing;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        if (t > 0) routing += ';';
        for (std::size_t k = 0; k < rows[t].size(); ++k) {
            if (k > 0) routing += ',';
            routing += summaryText::decimal(rows[t][k]);
        }
    }
    // For layer 5 with rows {3,7} and {1,4}, the first line written reads "1 5 2 3,7;1,4".
    const std::string tail =
        " " + summaryText::decimal(layer) + " " + summaryText::decimal(rows.size()) + " " + routing + "\n";
    const std::lock_guard guard(lock_);
    ++sequenceNumber_;
    (void)writeAll(descriptor_, summaryText::decimal(sequenceNumber_) + tail);
}

std::int64_t DeepSeekV4RoutingTrace::sequenceNumber() const {
    const std::lock_guard guard(lock_);
    return sequenceNumber_;
}

}  // namespace corvane
