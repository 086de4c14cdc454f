/*
 * Logical CPU counts come from sysconf on the real /sys and from the kernel's possible and online
 * lists under another root; physical cores come from walking the per-CPU folders. The two hybrid
 * core types have list files of their own, counted by countCpuList. A count that cannot be
 * obtained stays absent, and performanceCoresForWork falls through the absent ones to its next
 * choice.
 */
#include "platform/device/CpuTopology.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace corvane {
namespace {

std::optional<std::string> readFirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

// The whole text must be one number in range: "12" gives 12, while "12a", an empty text and an
// overflowing number are absent.
std::optional<std::int64_t> parseInt(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> positiveSysconf(int name) {
    long value = ::sysconf(name);
    if (value <= 0) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<std::int64_t> countCpuList(std::string_view list) {
    std::int64_t count = 0;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item.empty()) return std::nullopt;
        auto dash = item.find('-');
        auto first = parseInt(item.substr(0, dash));
        auto last = dash == std::string_view::npos ? first : parseInt(item.substr(dash + 1));
        // The sign and order checks come before the subtraction, so it cannot overflow. For
        // "0-3,8,10-11" the items add 4, 1 and 2, which gives 7; one bad item makes the whole list
        // absent.
        if (!first || !last || *first < 0 || *last < *first || *last - *first > (1 << 20)) return std::nullopt;
        count += *last - *first + 1;
    }
    return count;
}

std::int64_t CpuTopology::performanceCoresForWork() const {
    if (performanceLogicalCpus && *performanceLogicalCpus > 0) return *performanceLogicalCpus;
    if (physicalCores && *physicalCores > 0) return *physicalCores;
    if (logicalCpusOnline && *logicalCpusOnline > 0) return *logicalCpusOnline;
    return 1;
}

CpuTopology CpuTopology::read(const std::filesystem::path& sysfsRoot) {
    CpuTopology topology;
    // Compared as written, not resolved: "/sys/" with a trailing slash takes the file branch.
    const bool realSystem = sysfsRoot == "/sys";
    if (realSystem) {
        topology.logicalCpusConfigured = positiveSysconf(_SC_NPROCESSORS_CONF);
        topology.logicalCpusOnline = positiveSysconf(_SC_NPROCESSORS_ONLN);
    } else {
        if (auto possible = readFirstLine(sysfsRoot / "devices/system/cpu/possible"))
            topology.logicalCpusConfigured = countCpuList(*possible);
        if (auto online = readFirstLine(sysfsRoot / "devices/system/cpu/online"))
            topology.logicalCpusOnline = countCpuList(*online);
    }

    // Threads of one core share a pair, so 8 logical CPUs with two threads per core leave 4
    // entries. The package is part of the key because core ids may repeat between packages.
    std::set<std::pair<std::int64_t, std::int64_t>> cores;
    std::error_code ec;
    const auto cpuDir = sysfsRoot / "devices/system/cpu";
    // With the error code, a folder that cannot be opened gives no entries instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(cpuDir, ec)) {
        const std::string name = entry.path().filename().string();
        // Only "cpu" followed by a number passes; siblings such as "cpufreq" and "cpuidle" fail
        // parseInt.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || !parseInt(name.substr(3))) continue;
        auto package = readFirstLine(entry.path() / "topology/physical_package_id");
        auto core = readFirstLine(entry.path() / "topology/core_id");
        if (!package || !core) continue;
        auto p = parseInt(*package);
        auto c = parseInt(*core);
        if (p && c) cores.emplace(*p, *c);
    }
    if (!cores.empty()) topology.physicalCores = static_cast<std::int64_t>(cores.size());

    auto performance = readFirstLine(sysfsRoot / "devices/cpu_core/cpus");
    auto efficiency = readFirstLine(sysfsRoot / "devices/cpu_atom/cpus");
    // Both lists must be readable before either count is set.
    if (performance && efficiency) {
        topology.performanceLogicalCpus = countCpuList(*performance);
        topology.efficiencyLogicalCpus = countCpuList(*efficiency);
    }
    return topology;
}

}  // namespace corvane
