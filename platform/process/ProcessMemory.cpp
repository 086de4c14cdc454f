#include "platform/process/ProcessMemory.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvane {

namespace {

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "<value> kB" in bytes.
std::optional<std::uint64_t> kibibytes(std::string_view text) {
    text = trimmed(text);
    if (text.size() < 3 || text.substr(text.size() - 2) != "kB") return std::nullopt;
    const auto value = parseUnsigned(text.substr(0, text.size() - 2));
    if (!value || *value > UINT64_MAX / 1024) return std::nullopt;
    return *value * 1024;
}

// The value of "<key>:" in a procfs key-value text.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            return line.substr(key.size() + 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> kibibyteField(std::string_view text, std::string_view key) {
    const auto value = field(text, key);
    return value ? kibibytes(*value) : std::nullopt;
}

std::optional<std::uint64_t> fileNumber(const std::string& path) {
    const auto text = readWhole(path);
    return text ? parseUnsigned(*text) : std::nullopt;
}

// The folder and its ancestors up to the mount, leaf first: "/a/b" gives "/a/b", "/a", "".
std::vector<std::string> selfAndAncestors(std::string path) {
    std::vector<std::string> out;
    while (!path.empty() && path.back() == '/') path.pop_back();
    while (true) {
        out.push_back(path);
        if (path.empty()) break;
        const auto slash = path.find_last_of('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    return out;
}

// v1 reports "no limit" as a huge page-rounded number.
constexpr std::uint64_t unlimitedFloor = std::uint64_t{1} << 62;

void consider(std::optional<std::uint64_t>& best, std::optional<std::uint64_t> limit,
              std::optional<std::uint64_t> usage) {
    if (!limit || *limit >= unlimitedFloor) return;
    const std::uint64_t used = usage.value_or(0);
    const std::uint64_t left = used >= *limit ? 0 : *limit - used;
    if (!best || left < *best) best = left;
}

std::optional<std::uint64_t> cgroupAvailable(const ProcessMemoryRoots& roots) {
    const auto membership = readWhole(roots.cgroupFile);
    if (!membership) return std::nullopt;
    std::optional<std::uint64_t> best;
    std::istringstream lines(*membership);
    std::string line;
    while (std::getline(lines, line)) {
        // "<id>:<controllers>:<path>"
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            // The unified (v2) hierarchy, mounted at the root or under "unified" on hybrid systems.
            for (const std::string& mount : {roots.cgroupMount, roots.cgroupMount + "/unified"}) {
                for (const std::string& folder : selfAndAncestors(path)) {
                    const std::string base = mount + folder;
                    const auto max = readWhole(base + "/memory.max");
                    if (!max || trimmed(*max) == "max") continue;
                    consider(best, parseUnsigned(*max), fileNumber(base + "/memory.current"));
                }
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            for (const std::string& folder : selfAndAncestors(path)) {
                const std::string base = roots.cgroupMount + "/memory" + folder;
                consider(best, fileNumber(base + "/memory.limit_in_bytes"),
                         fileNumber(base + "/memory.usage_in_bytes"));
            }
        }
    }
    return best;
}

std::atomic<std::uint64_t> highestFootprint{0};

}  // namespace

std::optional<std::uint64_t> ProcessStatus::footprintBytes() const {
    if (!anonymousBytes) return std::nullopt;
    std::uint64_t sum = *anonymousBytes;
    for (const auto& part : {sharedMemoryBytes, swappedBytes}) {
        const std::uint64_t add = part.value_or(0);
        sum = add > UINT64_MAX - sum ? UINT64_MAX : sum + add;
    }
    return sum;
}

ProcessStatus parseProcessStatus(std::string_view text) {
    ProcessStatus status;
    status.residentBytes = kibibyteField(text, "VmRSS");
    status.peakResidentBytes = kibibyteField(text, "VmHWM");
    status.anonymousBytes = kibibyteField(text, "RssAnon");
    status.sharedMemoryBytes = kibibyteField(text, "RssShmem");
    status.swappedBytes = kibibyteField(text, "VmSwap");
    return status;
}

std::optional<ProcessStatus> readProcessStatus(const ProcessMemoryRoots& roots) {
    const auto text = readWhole(roots.statusFile);
    if (!text) return std::nullopt;
    return parseProcessStatus(*text);
}

std::optional<std::uint64_t> availableMemoryBytes(const ProcessMemoryRoots& roots) {
    if (const auto limited = cgroupAvailable(roots)) return limited;
    const auto meminfo = readWhole(roots.meminfoFile);
    if (!meminfo) return std::nullopt;
    return kibibyteField(*meminfo, "MemAvailable");
}

std::uint64_t observeFootprint(std::uint64_t footprintBytes) {
    std::uint64_t peak = highestFootprint.load(std::memory_order_relaxed);
    while (peak < footprintBytes &&
           !highestFootprint.compare_exchange_weak(peak, footprintBytes, std::memory_order_relaxed)) {}
    return std::max(peak, footprintBytes);
}

}  // namespace corvane
