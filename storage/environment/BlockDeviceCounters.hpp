// The kernel's own counters of the block device that holds a file (/proc/diskstats): reads, sectors
// read, the time with I/O at the device and the time-weighted queue. The difference of two snapshots
// says what the device did between them, as a check on the read pipeline's own counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct BlockDeviceCounters {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string name;
    std::uint64_t readsCompleted = 0;
    std::uint64_t sectorsRead = 0;  // 512-byte sectors, whatever the device's own sector size
    std::uint64_t readMilliseconds = 0;
    std::uint64_t inFlight = 0;  // a gauge: I/Os at the device now
    // Milliseconds with at least one I/O at the device, and the sum over I/Os of their time there
    // (reads and writes): their ratio is the mean queue while busy.
    std::uint64_t ioMilliseconds = 0;
    std::uint64_t weightedMilliseconds = 0;

    std::uint64_t bytesRead() const;
    // The growth of every count since `before` (the gauge keeps this snapshot's value).
    BlockDeviceCounters since(const BlockDeviceCounters& before) const;
    // weightedMilliseconds / ioMilliseconds, 0 without busy time.
    double meanQueueWhileBusy() const;
    bool operator==(const BlockDeviceCounters&) const = default;
};

// Member names as keys, with bytesRead and meanQueueWhileBusy beside them.
void to_json(nlohmann::ordered_json& json, const BlockDeviceCounters& counters);

// One line of /proc/diskstats; none for a line that is not one (fewer than 14 fields, a field
// that is not a number).
std::optional<BlockDeviceCounters> parseDiskStatsLine(std::string_view line);
// Every device line of a /proc/diskstats text, skipping lines that are not one.
std::vector<BlockDeviceCounters> parseDiskStats(std::string_view text);

// The counters of the device holding `path` (its st_dev) in `diskStatsFile`; none when the file
// cannot be read or names no such device (a file system on no block device, say).
std::optional<BlockDeviceCounters> blockDeviceCountersFor(const std::string& path,
                                                          const std::string& diskStatsFile = "/proc/diskstats");

}  // namespace corvane
