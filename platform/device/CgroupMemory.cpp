#include "platform/device/CgroupMemory.hpp"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/files/KernelText.hpp"

namespace corvane {

namespace {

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

// Where one cgroup states its limit and its usage.
struct ControlPaths {
    std::string limit;
    std::string usage;
};

// Every cgroup that may limit a process of this membership text ("<id>:<controllers>:<path>" lines),
// in the order they are looked at: v2 memory.max with memory.current under the mount, then under
// "unified" (hybrid systems), then v1 memory.limit_in_bytes with memory.usage_in_bytes; each leaf first.
std::vector<ControlPaths> controlPaths(const std::string& membership, const std::string& mountRoot) {
    std::vector<ControlPaths> out;
    std::istringstream lines(membership);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            for (const std::string& mount : {mountRoot, mountRoot + "/unified"}) {
                for (const std::string& folder : selfAndAncestors(path)) {
                    const std::string base = mount + folder;
                    out.push_back({base + "/memory.max", base + "/memory.current"});
                }
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            for (const std::string& folder : selfAndAncestors(path)) {
                const std::string base = mountRoot + "/memory" + folder;
                out.push_back({base + "/memory.limit_in_bytes", base + "/memory.usage_in_bytes"});
            }
        }
    }
    return out;
}

// v1 reports "no limit" as a huge page-rounded number; v2 as "max", which is no number.
constexpr std::uint64_t unlimitedFloor = std::uint64_t{1} << 62;

std::optional<std::uint64_t> limitFromText(const std::string& text) {
    const auto limit = unsignedFromText(text);
    if (!limit || *limit >= unlimitedFloor) return std::nullopt;
    return limit;
}

}  // namespace

// The usage file is read only behind a limit: most cgroups set none, and the walk runs after every
// layer of a run.
std::vector<CgroupMemoryLimit> cgroupMemoryLimits(const CgroupMemoryRoots& roots) {
    std::vector<CgroupMemoryLimit> limits;
    const auto membership = readTextIfPresent(roots.cgroupFile);
    if (!membership) return limits;
    for (const ControlPaths& paths : controlPaths(*membership, roots.cgroupMount)) {
        const auto text = readTextIfPresent(paths.limit);
        const auto limit = text ? limitFromText(*text) : std::nullopt;
        if (!limit) continue;
        const auto usage = readTextIfPresent(paths.usage);
        limits.push_back({*limit, usage ? unsignedFromText(*usage) : std::nullopt});
    }
    return limits;
}

std::optional<std::uint64_t> tightestCgroupLimit(const std::vector<CgroupMemoryLimit>& limits) {
    std::optional<std::uint64_t> tightest;
    for (const CgroupMemoryLimit& limit : limits) {
        if (!tightest || limit.limitBytes < *tightest) tightest = limit.limitBytes;
    }
    return tightest;
}

std::optional<std::uint64_t> leastCgroupAvailable(const std::vector<CgroupMemoryLimit>& limits) {
    std::optional<std::uint64_t> least;
    for (const CgroupMemoryLimit& limit : limits) {
        const std::uint64_t used = limit.usageBytes.value_or(0);
        const std::uint64_t left = used >= limit.limitBytes ? 0 : limit.limitBytes - used;
        if (!least || left < *least) least = left;
    }
    return least;
}

std::optional<std::uint64_t> cgroupMemoryLimit(const CgroupMemoryRoots& roots) {
    return tightestCgroupLimit(cgroupMemoryLimits(roots));
}

std::optional<std::uint64_t> cgroupMemoryAvailable(const CgroupMemoryRoots& roots) {
    return leastCgroupAvailable(cgroupMemoryLimits(roots));
}

CgroupMemoryFiles::CgroupMemoryFiles(CgroupMemoryRoots roots)
    : roots_(std::move(roots)), membershipFile_(roots_.cgroupFile) {}

void CgroupMemoryFiles::walk(const std::string& membership) {
    ++walks_;
    controls_.clear();
    for (const ControlPaths& paths : controlPaths(membership, roots_.cgroupMount)) {
        KernelTextFile limit(paths.limit);
        if (!limit.isOpen()) continue;
        controls_.push_back({std::move(limit), paths.usage, {}});
    }
    membership_ = membership;
}

bool CgroupMemoryFiles::readControls(std::vector<CgroupMemoryLimit>& limits) {
    bool complete = true;
    for (Control& control : controls_) {
        const auto text = control.limit.read();
        if (!text) {
            complete = false;
            continue;
        }
        const auto limit = limitFromText(*text);
        if (!limit) continue;
        if (!control.usage.isOpen() && !control.usagePath.empty()) {
            control.usage = KernelTextFile(std::exchange(control.usagePath, {}));
        }
        std::optional<std::uint64_t> usage;
        if (control.usage.isOpen()) {
            const auto used = control.usage.read();
            if (!used) complete = false;
            usage = used ? unsignedFromText(*used) : std::nullopt;
        }
        limits.push_back({*limit, usage});
    }
    return complete;
}

std::vector<CgroupMemoryLimit> CgroupMemoryFiles::limits() {
    const std::optional<std::string> membership = membershipFile_.readReopening();
    if (!membership) {
        controls_.clear();
        membership_.reset();
        return {};
    }
    if (membership != membership_) walk(*membership);
    std::vector<CgroupMemoryLimit> limits;
    if (readControls(limits)) return limits;
    // A kept file went away: look for the files again, and what cannot be read now sets no limit.
    walk(*membership);
    limits.clear();
    (void)readControls(limits);
    return limits;
}

}  // namespace corvane
