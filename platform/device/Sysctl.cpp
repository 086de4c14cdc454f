/*
 * Answers fact names in two layers: a source turns a name into raw bytes, and the Sysctl functions
 * decode those bytes into text or integers. LinuxSysctlSource tries the text facts first, then the
 * uname facts, and reads the CPU topology for whatever name is left. An absent value passes
 * through both layers unchanged until integerOrZero turns it into 0.
 */
#include "platform/device/Sysctl.hpp"

#include "platform/device/CpuTopology.hpp"
#include "platform/text/Utf8Repair.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace corvane {
namespace {

std::vector<std::uint8_t> textBytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Copies the value in the machine's own byte order, which integer() reverses with the same kind of
// copy.
std::vector<std::uint8_t> int64Bytes(std::int64_t value) {
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

std::optional<std::string> firstLineOfSysctlFile(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    return line;
}

std::optional<std::string> cpuModelName(const std::string& procRoot) {
    std::ifstream in(procRoot + "/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The prefix must start the line. The first such line with a colon decides, so later
        // processors' entries are not looked at.
        if (line.rfind("model name", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto start = line.find_first_not_of(" \t", colon + 1);
        // A name that is blank after the colon is returned as empty text, not as absent; string()
        // later treats the empty bytes as absent.
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::nullopt;
}

}  // namespace

LinuxSysctlSource::LinuxSysctlSource(std::string sysfsRoot, std::string procRoot)
    : sysfsRoot(std::move(sysfsRoot)), procRoot(std::move(procRoot)) {}

std::optional<std::vector<std::uint8_t>> LinuxSysctlSource::read(const std::string& name) const {
    if (name == "hw.model") {
        auto product = firstLineOfSysctlFile(sysfsRoot + "/class/dmi/id/product_name");
        if (!product) return std::nullopt;
        return textBytes(*product);
    }
    if (name == "machdep.cpu.brand_string") {
        auto brand = cpuModelName(procRoot);
        if (!brand) return std::nullopt;
        return textBytes(*brand);
    }
    // The prefix keeps uname from being called for other names. A name such as "kern.osfoo" ends
    // here as absent and does not reach the topology.
    if (name.rfind("kern.os", 0) == 0) {
        struct utsname uts {};
        if (::uname(&uts) != 0) return std::nullopt;
        if (name == "kern.osversion") return textBytes(uts.version);
        if (name == "kern.osrelease") return textBytes(uts.release);
        if (name == "kern.ostype") return textBytes(uts.sysname);
        return std::nullopt;
    }
    // Nothing is cached: each hw count asked for walks sysfs again, and so does an unknown name
    // before it is found absent.
    const auto topology = CpuTopology::read(sysfsRoot);
    std::optional<std::int64_t> value;
    if (name == "hw.logicalcpu_max" || name == "hw.ncpu")
        value = topology.logicalCpusConfigured;
    else if (name == "hw.physicalcpu_max" || name == "hw.physicalcpu")
        value = topology.physicalCores;
    else if (name == "hw.perflevel0.logicalcpu")
        value = topology.performanceLogicalCpus;
    else if (name == "hw.perflevel1.logicalcpu")
        value = topology.efficiencyLogicalCpus;
    if (!value) return std::nullopt;
    return int64Bytes(*value);
}

const SysctlSource& systemSysctlSource() {
    // Built on first use and kept until the program ends, so callers may hold the reference.
    static const LinuxSysctlSource source;
    return source;
}

namespace Sysctl {

std::optional<std::string> string(const std::string& name, const SysctlSource& source) {
    auto bytes = source.read(name);
    if (!bytes || bytes->empty()) return std::nullopt;
    std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Bytes without a zero are used whole, because find then gives npos.
    view = view.substr(0, view.find('\0'));
    if (view.empty()) return std::nullopt;
    return repairedUtf8(view);
}

std::optional<std::int64_t> integer(const std::string& name, const SysctlSource& source) {
    auto bytes = source.read(name);
    if (!bytes) return std::nullopt;
    // The size alone selects the decoding, so a text fact that happens to be 8 bytes long would
    // also be read as a number.
    if (bytes->size() == 8) {
        std::int64_t value;
        std::memcpy(&value, bytes->data(), 8);
        return value;
    }
    if (bytes->size() == 4) {
        // Reading through an unsigned type keeps the top bit as magnitude: four 0xFF bytes give
        // 4294967295, not -1.
        std::uint32_t value;
        std::memcpy(&value, bytes->data(), 4);
        return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

std::int64_t integerOrZero(const std::string& name, const SysctlSource& source) {
    auto value = integer(name, source);
    return value && *value > 0 ? *value : 0;
}

}  // namespace Sysctl
}  // namespace corvane
