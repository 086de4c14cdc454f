#include "platform/device/MemoryFacts.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>

namespace corvane {
namespace {

std::optional<std::uint64_t> readUnsigned(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::uint64_t rawPhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes))
        return UINT64_MAX;
    return bytes;
}

}  // namespace

std::optional<std::uint64_t> cgroupMemoryLimit(const std::string& procRoot, const std::string& cgroupRoot) {
    std::ifstream in(procRoot + "/self/cgroup");
    std::string line;
    std::optional<std::uint64_t> limit;
    while (std::getline(in, line)) {
        // "hierarchy-id:controllers:path"; v2 has id 0 and no controllers.
        auto first = line.find(':');
        auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            limit = readUnsigned(cgroupRoot + path + "/memory.max");
            if (!limit) limit = readUnsigned(cgroupRoot + "/memory.max");
        } else if (controllers.find("memory") != std::string::npos) {
            limit = readUnsigned(cgroupRoot + "/memory" + path + "/memory.limit_in_bytes");
        }
        if (limit) break;
    }
    if (limit && *limit >= rawPhysicalMemory()) return std::nullopt;
    return limit;
}

std::uint64_t physicalMemoryBytes() {
    const std::uint64_t physical = rawPhysicalMemory();
    const auto limit = cgroupMemoryLimit();
    return limit && *limit < physical ? *limit : physical;
}

std::int64_t pageSizeBytes() { return static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace corvane
