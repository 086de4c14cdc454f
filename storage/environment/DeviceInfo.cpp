/*
 * Collects machine and operating system facts, mostly by sysctl-style names looked up through a
 * SysctlSource, and converts them to and from JSON. Facts that may be unobtainable stay absent
 * rather than failing the capture, and travel as null in JSON. Passing another source changes the
 * named lookups only: online CPUs, memory and page size are read by separate platform calls that
 * do not use it.
 */
#include "storage/environment/DeviceInfo.hpp"

#include "platform/device/CpuTopology.hpp"
#include "platform/device/MemoryFacts.hpp"
#include "storage/environment/JsonOptionals.hpp"

#include <cctype>

namespace corvane {
namespace {

// A count that is absent or negative falls back to the second name.
std::optional<std::int64_t> countWithFallback(const char* first, const char* fallback, const SysctlSource& source) {
    // Zero counts as a valid answer and stops here; only an absent or negative value leads to the
    // second name.
    auto value = Sysctl::integer(first, source);
    if (value && *value >= 0) return value;
    value = Sysctl::integer(fallback, source);
    if (value && *value >= 0) return value;
    return std::nullopt;
}

// Same filter as countWithFallback but with a single name, so a negative count becomes absent.
std::optional<std::int64_t> nonNegative(const char* name, const SysctlSource& source) {
    auto value = Sysctl::integer(name, source);
    if (value && *value >= 0) return value;
    return std::nullopt;
}

}  // namespace

DeviceInfo DeviceInfo::capture(const SysctlSource& source) {
    DeviceInfo info;
    info.modelIdentifier = Sysctl::string("hw.model", source);
    info.cpuBrand = Sysctl::string("machdep.cpu.brand_string", source);
    info.cpuCoreCount = countWithFallback("hw.logicalcpu_max", "hw.ncpu", source);
    info.physicalCoreCount = countWithFallback("hw.physicalcpu_max", "hw.physicalcpu", source);
    info.performanceCoreCount = nonNegative("hw.perflevel0.logicalcpu", source);
    info.efficiencyCoreCount = nonNegative("hw.perflevel1.logicalcpu", source);
    // This member is not optional, so an unknown online count is recorded as 0.
    info.activeProcessorCount = CpuTopology::read().logicalCpusOnline.value_or(0);
    info.physicalMemoryBytes = corvane::physicalMemoryBytes();
    info.pageSizeBytes = corvane::pageSizeBytes();
    return info;
}

// Works on text, so a long run of digits cannot overflow. "6.1.0-18-amd64" gives "6.1.0", since
// the third part ends at the dash; "6.8" gives "6.8.0"; a text that does not start with a digit
// gives "0.0.0".
std::string versionTriple(const std::string& release) {
    std::string parts[3] = {"0", "0", "0"};
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        std::size_t start = i;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) ++i;
        if (i == start) break;
        // For "007" the first non-zero is at 2, so two characters go and "7" remains. For "000"
        // nothing is found, and the cap of size - 1 keeps one "0" so that the part is never empty.
        parts[part] = release.substr(start, i - start);
        // Drop leading zeros so each part reads as a decimal integer.
        parts[part].erase(0, std::min(parts[part].find_first_not_of('0'), parts[part].size() - 1));
        // Only a dot leads on to another part; any other character ends the scan and leaves the
        // remaining parts at "0".
        if (i >= release.size() || release[i] != '.') break;
        ++i;
    }
    return parts[0] + "." + parts[1] + "." + parts[2];
}

OSInfo OSInfo::current(const SysctlSource& source) {
    OSInfo info;
    info.name = "Linux";
    // An absent release becomes "0.0.0" here, while kernelVersion below keeps the full release
    // text or stays absent.
    info.version = versionTriple(Sysctl::string("kern.osrelease", source).value_or(""));
    info.build = Sysctl::string("kern.osversion", source);
    info.kernelVersion = Sysctl::string("kern.osrelease", source);
    info.kernelType = Sysctl::string("kern.ostype", source);
    return info;
}

// Every key is written even when its fact is absent, so readers see a stable set of members. The
// names must match those in from_json.
void to_json(nlohmann::json& json, const DeviceInfo& info) {
    json = nlohmann::json::object();
    putNullable(json, "modelIdentifier", info.modelIdentifier);
    putNullable(json, "cpuBrand", info.cpuBrand);
    putNullable(json, "cpuCoreCount", info.cpuCoreCount);
    putNullable(json, "physicalCoreCount", info.physicalCoreCount);
    putNullable(json, "performanceCoreCount", info.performanceCoreCount);
    putNullable(json, "efficiencyCoreCount", info.efficiencyCoreCount);
    json["activeProcessorCount"] = info.activeProcessorCount;
    json["physicalMemoryBytes"] = info.physicalMemoryBytes;
    json["pageSizeBytes"] = info.pageSizeBytes;
}

// Optional facts tolerate a missing key, but at() throws for the three plain numbers. They are
// read last, so after such a throw info already holds the new optional values.
void from_json(const nlohmann::json& json, DeviceInfo& info) {
    getNullable(json, "modelIdentifier", info.modelIdentifier);
    getNullable(json, "cpuBrand", info.cpuBrand);
    getNullable(json, "cpuCoreCount", info.cpuCoreCount);
    getNullable(json, "physicalCoreCount", info.physicalCoreCount);
    getNullable(json, "performanceCoreCount", info.performanceCoreCount);
    getNullable(json, "efficiencyCoreCount", info.efficiencyCoreCount);
    info.activeProcessorCount = json.at("activeProcessorCount").get<std::int64_t>();
    info.physicalMemoryBytes = json.at("physicalMemoryBytes").get<std::uint64_t>();
    info.pageSizeBytes = json.at("pageSizeBytes").get<std::int64_t>();
}

void to_json(nlohmann::json& json, const OSInfo& info) {
    json = nlohmann::json::object();
    json["name"] = info.name;
    json["version"] = info.version;
    putNullable(json, "build", info.build);
    putNullable(json, "kernelVersion", info.kernelVersion);
    putNullable(json, "kernelType", info.kernelType);
}

// The name and version are required and throw when missing; the other three become absent.
void from_json(const nlohmann::json& json, OSInfo& info) {
    info.name = json.at("name").get<std::string>();
    info.version = json.at("version").get<std::string>();
    getNullable(json, "build", info.build);
    getNullable(json, "kernelVersion", info.kernelVersion);
    getNullable(json, "kernelType", info.kernelType);
}

}  // namespace corvane
