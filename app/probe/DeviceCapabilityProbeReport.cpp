/*
 * Builds a record of the running machine and process, turns it into JSON and back, and prints it
 * when a launch asks for it. The printing function checks the launch option first, then takes the
 * record from the caller's function or from current(), and writes it only once the whole text
 * exists. The system version line is assembled from two sources, the os-release text and the
 * kernel release that uname gives. jsonText and decode use the same key names, so a key renamed in
 * one has to be renamed in the other.
 */
#include "app/probe/DeviceCapabilityProbeReport.hpp"

#include <sys/utsname.h>

#include "app/probe/LaunchArguments.hpp"
#include "platform/device/MemoryFacts.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/DateExpectation.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/text/Utf8Validity.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/environment/DeviceInfo.hpp"

namespace corvane {
namespace {

constexpr FileReadCap osReleaseCap{"os-release file", 65'536};

// Tries /etc/os-release first and /usr/lib/os-release second, the order the os-release convention
// sets. A file that cannot be read only moves the loop on, so a system with neither yields none
// and the version text falls back to "Linux".
std::optional<std::string> readOSRelease() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        try {
            return readWholeFile(path, osReleaseCap, FinalLink::follow);
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

// A value counts as quoted only when it has at least two characters and the same quote at both
// ends; a lone quote or an unmatched pair is returned as it stands. Single quotes keep their
// content literally, while double quotes go through the escape loop.
std::string unquotedOSReleaseValue(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const bool escapes = value.front() == '"';
        value = value.substr(1, value.size() - 2);
        if (!escapes) return std::string(value);
        std::string text;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Skips the backslash and keeps the character after it, so the content My \"OS\"
            // becomes My "OS". A backslash that is the last character has nothing to escape and is
            // kept.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            text.push_back(value[i]);
        }
        return text;
    }
    return std::string(value);
}

}  // namespace

std::optional<std::string> osReleasePrettyName(const std::string& osReleaseText) {
    std::optional<std::string> found;
    std::size_t start = 0;
    // The bound is inclusive so that empty text, or text ending in a line feed, gives one last
    // empty line; find then returns npos and the loop ends.
    while (start <= osReleaseText.size()) {
        const std::size_t end = osReleaseText.find('\n', start);
        std::string_view line(osReleaseText.data() + start,
                              (end == std::string::npos ? osReleaseText.size() : end) - start);
        constexpr std::string_view key = "PRETTY_NAME=";
        // Keeps overwriting, so the last PRETTY_NAME line wins, as it would if a shell sourced the
        // file. The key must start the line; an indented or commented one does not match.
        if (line.starts_with(key)) found = unquotedOSReleaseValue(line.substr(key.size()));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // An empty name counts as absent, which lets the caller's "Linux" take its place.
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::string operatingSystemVersionText(const std::optional<std::string>& osReleaseText,
                                       const std::string& kernelRelease) {
    const auto pretty = osReleaseText ? osReleasePrettyName(*osReleaseText) : std::nullopt;
    return pretty.value_or("Linux") + " (kernel " + kernelRelease + ")";
}

DeviceCapabilityProbeReport DeviceCapabilityProbeReport::current(SystemTime recordedAt) {
    DeviceCapabilityProbeReport report;
    struct utsname uts {};
    const bool named = ::uname(&uts) == 0;
    report.machineIdentifier = named ? std::string(uts.machine) : std::string();
    const OSInfo os = OSInfo::current();
    report.osName = os.name;
    report.osVersion = os.version;
    report.osBuild = os.build;
    report.operatingSystemVersionString = operatingSystemVersionText(readOSRelease(), named ? uts.release : "");
    report.physicalMemoryBytes = corvane::physicalMemoryBytes();
    // osProcAvailableMemoryBytes, processLimitBytes and statedDeviceCeilingBytes are not set here,
    // so a report made by this method leaves their keys out of the JSON.
    if (const auto footprint = ProcessFootprint::current()) report.footprintBytes = footprint->footprintBytes;
    report.supportsBackgroundGPU = false;
    report.deviceClass = "Linux";
    report.recordedAt = recordedAt;
    return report;
}

std::string DeviceCapabilityProbeReport::jsonText() const {
    nlohmann::json json = nlohmann::json::object();
    json["machineIdentifier"] = machineIdentifier;
    json["osName"] = osName;
    json["osVersion"] = osVersion;
    if (osBuild) json["osBuild"] = *osBuild;
    json["operatingSystemVersionString"] = operatingSystemVersionString;
    json["physicalMemoryBytes"] = physicalMemoryBytes;
    if (osProcAvailableMemoryBytes) json["osProcAvailableMemoryBytes"] = *osProcAvailableMemoryBytes;
    if (footprintBytes) json["footprintBytes"] = *footprintBytes;
    if (processLimitBytes) json["processLimitBytes"] = *processLimitBytes;
    json["supportsBackgroundGPU"] = supportsBackgroundGPU;
    json["deviceClass"] = deviceClass;
    if (statedDeviceCeilingBytes) json["statedDeviceCeilingBytes"] = *statedDeviceCeilingBytes;
    // Text in whole seconds drops any fraction that recordedAt carries, so a decoded report equals
    // its source only if the source was stamped on a whole second.
    json["recordedAt"] = iso8601Text(recordedAt, DatePrecision::seconds);
    return corvane::jsonText(json, JSONTextStyle{.pretty = true, .escapeSlashes = true});
}

DeviceCapabilityProbeReport DeviceCapabilityProbeReport::decode(const StrictReader& reader) {
    DeviceCapabilityProbeReport report;
    report.machineIdentifier = reader.string("machineIdentifier");
    report.osName = reader.string("osName");
    report.osVersion = reader.string("osVersion");
    report.osBuild = reader.optionalString("osBuild");
    report.operatingSystemVersionString = reader.string("operatingSystemVersionString");
    report.physicalMemoryBytes = reader.uint64("physicalMemoryBytes");
    report.osProcAvailableMemoryBytes = reader.optionalUInt64("osProcAvailableMemoryBytes");
    report.footprintBytes = reader.optionalUInt64("footprintBytes");
    report.processLimitBytes = reader.optionalUInt64("processLimitBytes");
    report.supportsBackgroundGPU = reader.boolean("supportsBackgroundGPU");
    report.deviceClass = reader.string("deviceClass");
    report.statedDeviceCeilingBytes = reader.optionalUInt64("statedDeviceCeilingBytes");
    // Takes the member as a reader of its own so that a badly formed date can be reported with its
    // path in the document.
    const StrictReader date = reader.member("recordedAt");
    const std::string text = date.string();
    const auto recordedAt = parseISO8601WholeSeconds(text);
    if (!recordedAt) {
        throw StrictReadError(
            StrictReadError::WrongType{date.path(), iso8601Expectation(text, "ISO-8601 date in whole seconds")});
    }
    report.recordedAt = *recordedAt;
    return report;
}

void printDeviceProbeReportIfRequested(const std::vector<std::string>& arguments, std::ostream& out,
                                       const std::function<DeviceCapabilityProbeReport()>& makeReport) {
    // The match is exact: "yes", a missing value or a missing option returns here, before
    // makeReport runs or the machine is inspected.
    if (launchArgumentValue("-CorvaneDeviceProbe", arguments) != std::optional<std::string>("YES")) return;
    const DeviceCapabilityProbeReport report =
        makeReport ? makeReport() : DeviceCapabilityProbeReport::current(std::chrono::system_clock::now());
    std::string text;
    try {
        text = report.jsonText();
    } catch (const std::exception&) {
        return;
    }
    // The text is complete and checked before the first write, so the stream receives either the
    // whole line or nothing.
    if (!isWellFormedUtf8(text)) return;
    out << "[DeviceProbe] " << text << '\n';
    out.flush();
}

}  // namespace corvane
