/*
 * Gathers one snapshot of build, device, operating system, storage and process facts, and renders
 * it as aligned text. capture() fills the report from the collectors of each part; textLines()
 * then works from the stored members alone, so a report read back from JSON prints the same way as
 * a fresh one. Rows pass through a small line buffer that drops absent or empty values, which lets
 * the rendering code hand over optional facts without testing each.
 */
#include "storage/environment/EnvironmentReport.hpp"

#include "platform/device/PowerState.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/JSONOutput.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/core/ThermalState.hpp"
#include "storage/environment/JsonOptionals.hpp"

#include <chrono>
#include <vector>

namespace corvane {
namespace {

// formatByteCount takes an unsigned count here, so a negative value is shown as 0 instead of
// wrapping to a huge number.
std::string formatSigned(std::int64_t bytes) {
    return formatByteCount(bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes));
}

// Buffers the output line by line, without line feeds; textLines() joins them at the end.
class TextRows {
public:
    void section(const std::string& name) {
        // The empty line separates this section from whatever precedes it, so the title line must
        // be pushed before the first section.
        lines.emplace_back();
        lines.push_back(name);
    }
    void row(const std::string& label, const std::optional<std::string>& value) {
        if (!value || value->empty()) return;
        std::string line = "  " + label;
        // Values start at column 20: two blanks of indent plus a label padded to 18. "cpu" gets 15
        // blanks. A label of 18 or more characters gets none, so keep labels shorter.
        if (label.size() < 18) line.append(18 - label.size(), ' ');
        lines.push_back(line + *value);
    }
    std::vector<std::string> lines;
};

}  // namespace

ProcessInfoSnapshot ProcessInfoSnapshot::capture() {
    ProcessInfoSnapshot snapshot;
    // Both memory figures come from one reading, and both stay absent if it fails.
    if (auto usage = MemoryUsage::current()) {
        snapshot.residentBytes = usage->residentBytes;
        snapshot.peakResidentBytes = usage->peakResidentBytes;
    }
    snapshot.thermalState = std::string(ThermalState::currentName());
    snapshot.lowPowerModeEnabled = corvane::lowPowerModeEnabled();
    return snapshot;
}

ToolInfo ToolInfo::current() { return ToolInfo{"corvane", std::string(BuildInfo::version())}; }

EnvironmentReport EnvironmentReport::capture(const std::string& storagePath) {
    EnvironmentReport report;
    // The timestamp is taken before the facts are gathered, so it marks the start of the capture.
    report.timestamp = JSONOutput::timestamp(std::chrono::system_clock::now());
    report.gitRevision = std::string(BuildInfo::gitRevision());
    report.tool = ToolInfo::current();
    report.device = DeviceInfo::capture();
    report.os = OSInfo::current();
    report.storage = StorageInfo::capture(storagePath);
    report.process = ProcessInfoSnapshot::capture();
    return report;
}

std::string EnvironmentReport::textLines() const {
    TextRows rows;
    rows.lines.push_back("corvane " + tool.version + " (" + gitRevision + ")");

    rows.section("device");
    rows.row("model", device.modelIdentifier);
    rows.row("cpu", device.cpuBrand);
    // Builds, for example, "8 logical (4 performance + 4 efficiency), 8 active". The bracket needs
    // both counts; with only one known it is left out.
    std::string cores = device.cpuCoreCount ? std::to_string(*device.cpuCoreCount) + " logical" : "unknown";
    if (device.performanceCoreCount && device.efficiencyCoreCount)
        cores += " (" + std::to_string(*device.performanceCoreCount) + " performance + " +
                 std::to_string(*device.efficiencyCoreCount) + " efficiency)";
    cores += ", " + std::to_string(device.activeProcessorCount) + " active";
    rows.row("cores", cores);
    rows.row("memory", formatByteCount(device.physicalMemoryBytes));
    rows.row("page size", formatSigned(device.pageSizeBytes));

    rows.section("os");
    rows.row("version", os.name + " " + os.version + (os.build ? " (" + *os.build + ")" : ""));
    std::string kernel;
    // Joins whichever parts are known with one blank, type first. If neither is known the text
    // stays empty and row() omits the line.
    for (const auto& part : {os.kernelType, os.kernelVersion}) {
        if (!part) continue;
        if (!kernel.empty()) kernel += " ";
        kernel += *part;
    }
    rows.row("kernel", kernel);

    rows.section("process");
    // The test guards the dereference: formatByteCount needs a value, so row() cannot do the
    // skipping here.
    if (process.residentBytes) rows.row("resident", formatByteCount(*process.residentBytes));
    if (process.peakResidentBytes) rows.row("peak resident", formatByteCount(*process.peakResidentBytes));
    rows.row("thermal", process.thermalState);
    rows.row("low power", std::string(process.lowPowerModeEnabled ? "enabled" : "disabled"));

    rows.section("storage");
    rows.row("path", storage.resolvedPath);
    // A missing path gets the "exists" row in place of a size. An existing directory gets neither,
    // because StorageInfo::capture sets a size only for non-directories.
    if (!storage.pathExists)
        rows.row("exists", std::string("no (volume below describes the nearest existing parent)"));
    else if (storage.fileSizeBytes)
        rows.row("file size", formatByteCount(*storage.fileSizeBytes));
    // Two fixed positions: "rw", "r-", "-w" or "--", the last also for a path that does not exist.
    rows.row("access", std::string(storage.pathIsReadable ? "r" : "-") + (storage.pathIsWritable ? "w" : "-"));
    rows.row("volume", storage.volumeName);
    rows.row("mounted at", storage.volumeMountPath);
    rows.row("filesystem", storage.filesystemType);
    if (storage.volumeTotalBytes) rows.row("capacity", formatSigned(*storage.volumeTotalBytes));
    if (storage.volumeAvailableBytes) rows.row("free", formatSigned(*storage.volumeAvailableBytes));
    if (storage.volumeAvailableBytesForImportantUsage)
        rows.row("free (purgeable)", formatSigned(*storage.volumeAvailableBytesForImportantUsage));
    std::string flags;
    const std::pair<const char*, std::optional<bool>> flagValues[] = {
        {"internal", storage.volumeIsInternal},
        {"removable", storage.volumeIsRemovable},
        {"ejectable", storage.volumeIsEjectable},
        {"read-only", storage.volumeIsReadOnly},
    };
    // An unknown flag is treated like a false one, so the row lists only confirmed properties, in
    // table order.
    for (const auto& [word, value] : flagValues) {
        if (!value.value_or(false)) continue;
        if (!flags.empty()) flags += ", ";
        flags += word;
    }
    rows.row("flags", flags);

    std::string text;
    for (std::size_t i = 0; i < rows.lines.size(); ++i) {
        // A line feed goes before every line but the first, which leaves none at the end.
        if (i) text += "\n";
        text += rows.lines[i];
    }
    return text;
}

void to_json(nlohmann::json& json, const ProcessInfoSnapshot& info) {
    json = nlohmann::json::object();
    putNullable(json, "residentBytes", info.residentBytes);
    putNullable(json, "peakResidentBytes", info.peakResidentBytes);
    json["thermalState"] = info.thermalState;
    json["lowPowerModeEnabled"] = info.lowPowerModeEnabled;
}

// The memory figures may be missing or null; the thermal state and low power flag are required,
// and at() throws without them.
void from_json(const nlohmann::json& json, ProcessInfoSnapshot& info) {
    getNullable(json, "residentBytes", info.residentBytes);
    getNullable(json, "peakResidentBytes", info.peakResidentBytes);
    info.thermalState = json.at("thermalState").get<std::string>();
    info.lowPowerModeEnabled = json.at("lowPowerModeEnabled").get<bool>();
}

}  // namespace corvane
