// The DeepSeek V4 routing dump: when "CORVANE_V4_DUMP_ROUTING" names a file, every routed
// feed-forward appends one line "<sequence> <layer> <tokens> <ids,...;ids,...>" to it. The file is
// never emptied or replaced: it is created fresh, or an existing empty regular file is appended
// to; anything else (a non-empty file, a symbolic link) is left alone and no dump is made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class DeepSeekV4RoutingTrace {
public:
    static constexpr std::string_view environmentKey = "CORVANE_V4_DUMP_ROUTING";

    // The process-wide dump, made once at first use from the process environment; null when no
    // dump is requested or the file cannot be used.
    static DeepSeekV4RoutingTrace* shared();
    // The dump `environment` asks for, or null.
    static std::unique_ptr<DeepSeekV4RoutingTrace> fromEnvironment(
        const std::map<std::string, std::string>& environment);
    // Opens `path` as above; null when it cannot be created or is not an empty regular file (the
    // last case, and a symbolic link, with one warning line on standard error).
    static std::unique_ptr<DeepSeekV4RoutingTrace> open(const std::string& path);

    ~DeepSeekV4RoutingTrace();
    DeepSeekV4RoutingTrace(const DeepSeekV4RoutingTrace&) = delete;
    DeepSeekV4RoutingTrace& operator=(const DeepSeekV4RoutingTrace&) = delete;

    // Appends one line for one layer call: the expert ids of each token. A failed write is dropped
    // and its sequence number skipped.
    void record(std::int64_t layer, const std::vector<std::vector<std::int64_t>>& rows);
    std::int64_t sequenceNumber() const;

private:
    explicit DeepSeekV4RoutingTrace(int descriptor);

    mutable std::mutex lock_;
    const int descriptor_;
    std::int64_t sequenceNumber_ = 0;
};

}  // namespace corvane
