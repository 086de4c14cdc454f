/*
 * Reads per-device I/O counters from diskstats text and picks the device that holds a given path.
 * Text flows downward: the whole file is split into lines, each line into fields, each needed
 * field into a number, and a line that fails at any step yields no device. A caller takes two
 * snapshots of the same path and subtracts the earlier with since(), then reads derived figures
 * from the result.
 */
#include "storage/environment/BlockDeviceCounters.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

// The whitespace-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
    // The views point into the caller's line, so they must not outlive it. Runs of blanks count as
    // one separator, and blanks at the end add no empty field.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// Accepts the text only if all of it is one number that fits the type: "12x", an empty field or a
// value too large for Number gives false.
template <typename Number>
bool number(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::uint64_t BlockDeviceCounters::bytesRead() const {
    constexpr std::uint64_t sector = 512;
    // Dividing the limit first keeps the product from wrapping: up to 2^55 - 1 sectors multiply
    // exactly, 2^55 or more give UINT64_MAX.
    return sectorsRead > UINT64_MAX / sector ? UINT64_MAX : sectorsRead * sector;
}

BlockDeviceCounters BlockDeviceCounters::since(const BlockDeviceCounters& before) const {
    // Starting from a copy carries over the device's numbers, its name and inFlight, which have no
    // growth to compute.
    BlockDeviceCounters d = *this;
    d.readsCompleted = growthSince(readsCompleted, before.readsCompleted);
    d.sectorsRead = growthSince(sectorsRead, before.sectorsRead);
    d.readMilliseconds = growthSince(readMilliseconds, before.readMilliseconds);
    d.ioMilliseconds = growthSince(ioMilliseconds, before.ioMilliseconds);
    d.weightedMilliseconds = growthSince(weightedMilliseconds, before.weightedMilliseconds);
    return d;
}

double BlockDeviceCounters::meanQueueWhileBusy() const {
    // With 300 weighted ms over 100 busy ms the mean is 3.0.
    return ioMilliseconds > 0 ? static_cast<double>(weightedMilliseconds) / static_cast<double>(ioMilliseconds) : 0.0;
}

void to_json(nlohmann::ordered_json& json, const BlockDeviceCounters& c) {
    json = nlohmann::ordered_json::object();
    json["major"] = c.major;
    json["minor"] = c.minor;
    json["name"] = c.name;
    json["readsCompleted"] = c.readsCompleted;
    json["sectorsRead"] = c.sectorsRead;
    json["readMilliseconds"] = c.readMilliseconds;
    json["inFlight"] = c.inFlight;
    json["ioMilliseconds"] = c.ioMilliseconds;
    json["weightedMilliseconds"] = c.weightedMilliseconds;
    json["bytesRead"] = c.bytesRead();
    json["meanQueueWhileBusy"] = c.meanQueueWhileBusy();
}

std::optional<BlockDeviceCounters> parseDiskStatsLine(std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    // major minor name, then reads, merged, sectors, ms reading, writes, merged, sectors, ms
    // writing, in flight, ms doing I/O, weighted ms (later kernels add discard and flush fields).
    if (f.size() < 14) return std::nullopt;
    BlockDeviceCounters c;
    c.name = std::string(f[2]);
    std::uint64_t ignored = 0;
    if (!number(f[0], c.major) || !number(f[1], c.minor) || !number(f[3], c.readsCompleted) || !number(f[4], ignored) ||
        !number(f[5], c.sectorsRead) || !number(f[6], c.readMilliseconds) || !number(f[11], c.inFlight) ||
        !number(f[12], c.ioMilliseconds) || !number(f[13], c.weightedMilliseconds)) {
        return std::nullopt;
    }
    // Unused columns are checked too, so a line with text in one of them is rejected whole.
    for (std::size_t i = 7; i <= 10; ++i) {
        if (!number(f[i], ignored)) return std::nullopt;
    }
    return c;
}

std::vector<BlockDeviceCounters> parseDiskStats(std::string_view text) {
    std::vector<BlockDeviceCounters> devices;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (auto device = parseDiskStatsLine(text.substr(at, end - at))) devices.push_back(std::move(*device));
        // Steps over the line feed; for a last line without one, this passes the end and stops the
        // loop.
        at = end + 1;
    }
    return devices;
}

std::optional<BlockDeviceCounters> blockDeviceCountersFor(const std::string& path, const std::string& diskStatsFile) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
    std::ifstream file(diskStatsFile);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    // Each device owns its name, so the list stays valid after the temporary string it was parsed
    // from is gone.
    for (const BlockDeviceCounters& device : parseDiskStats(text.str())) {
        if (device.major == ::major(facts.st_dev) && device.minor == ::minor(facts.st_dev)) return device;
    }
    return std::nullopt;
}

}  // namespace corvane
