#include "platform/device/CgroupMemory.hpp"

#include <algorithm>
#include <sstream>
#include <string_view>

#include "platform/files/KernelText.hpp"

namespace corvane {

namespace {

std::optional<std::uint64_t> fileNumber(const std::string& path) {
    const auto text = readTextIfPresent(path);
    return text ? unsignedFromText(*text) : std::nullopt;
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

// The usage file is read only behind a limit: most cgroups set none, and the walk runs after every
// layer of a run.
void consider(std::vector<CgroupMemoryLimit>& limits, std::optional<std::uint64_t> limit,
              const std::string& usageFile) {
    if (!limit || *limit >= unlimitedFloor) return;
    limits.push_back({*limit, fileNumber(usageFile)});
}

}  // namespace

std::vector<CgroupMemoryLimit> cgroupMemoryLimits(const CgroupMemoryRoots& roots) {
    std::vector<CgroupMemoryLimit> limits;
    const auto membership = readTextIfPresent(roots.cgroupFile);
    if (!membership) return limits;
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
                    const auto max = readTextIfPresent(base + "/memory.max");
                    if (!max || trimmedWhiteSpace(*max) == "max") continue;
                    consider(limits, unsignedFromText(*max), base + "/memory.current");
                }
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            for (const std::string& folder : selfAndAncestors(path)) {
                const std::string base = roots.cgroupMount + "/memory" + folder;
                consider(limits, fileNumber(base + "/memory.limit_in_bytes"), base + "/memory.usage_in_bytes");
            }
        }
    }
    return limits;
}

std::optional<std::uint64_t> cgroupMemoryLimit(const CgroupMemoryRoots& roots) {
    std::optional<std::uint64_t> tightest;
    for (const CgroupMemoryLimit& limit : cgroupMemoryLimits(roots)) {
        if (!tightest || limit.limitBytes < *tightest) tightest = limit.limitBytes;
    }
    return tightest;
}

std::optional<std::uint64_t> cgroupMemoryAvailable(const CgroupMemoryRoots& roots) {
    std::optional<std::uint64_t> least;
    for (const CgroupMemoryLimit& limit : cgroupMemoryLimits(roots)) {
        const std::uint64_t used = limit.usageBytes.value_or(0);
        const std::uint64_t left = used >= limit.limitBytes ? 0 : limit.limitBytes - used;
        if (!least || left < *least) least = left;
    }
    return least;
}

}  // namespace corvane
