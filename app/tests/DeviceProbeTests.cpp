/*
 * Checks the device probe from launch arguments to printed record. The argument tests fix how a
 * value is found and when the record is printed, the JSON tests fix its exact text and its way
 * back through the strict reader, and the last ones compare a live report with what the running
 * Linux system says about itself. A fixed sample record serves the printing and JSON tests, so
 * their expected text does not depend on the machine.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "app/probe/DeviceCapabilityProbeReport.hpp"
#include "app/probe/LaunchArguments.hpp"

namespace corvane {
namespace {

// Leaves osBuild and footprintBytes unset, so the JSON test can show that absent values are left
// out. It is also handed to the printing function as the source of the report.
DeviceCapabilityProbeReport deviceProbeSample() {
    DeviceCapabilityProbeReport report;
    report.machineIdentifier = "x86_64";
    report.osName = "Linux";
    report.osVersion = "6.1.0";
    report.operatingSystemVersionString = "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)";
    // 16 GiB: 16 * 1024 * 1024 * 1024.
    report.physicalMemoryBytes = 17'179'869'184;
    report.deviceClass = "Linux";
    report.recordedAt = SystemTime(std::chrono::seconds(1'800'000'000));
    return report;
}

// Only the last occurrence of the name counts, and the argument after it is the value unless it is
// missing or is itself an option. With YES after the first occurrence and nothing after the
// second, the result is therefore none and not YES.
TEST(LaunchArguments, TheLastOccurrenceDecides) {
    using Args = std::vector<std::string>;
    const struct {
        const char* name;
        Args arguments;
        std::optional<std::string> value;
    } cases[] = {
        {"value", {"corvane", "-CorvaneDeviceProbe", "YES"}, "YES"},
        {"absent", {"corvane", "-CorvaneStart", "x"}, std::nullopt},
        {"last argument", {"corvane", "-CorvaneDeviceProbe"}, std::nullopt},
        {"followed by an option", {"corvane", "-CorvaneDeviceProbe", "-CorvaneStart"}, std::nullopt},
        {"last occurrence wins", {"-CorvaneDeviceProbe", "NO", "-CorvaneDeviceProbe", "YES"}, "YES"},
        {"earlier occurrences are not looked at", {"-CorvaneDeviceProbe", "YES", "-CorvaneDeviceProbe"}, std::nullopt},
        {"case matters", {"-corvanedeviceprobe", "YES"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(launchArgumentValue("-CorvaneDeviceProbe", c.arguments), c.value) << c.name;
}

// The record is printed for the exact value YES, by the same rule of the last occurrence: NO then
// YES prints, YES then NO does not.
TEST(DeviceProbePrinting, OnlyExactlyYESPrintsTheRecord) {
    using Args = std::vector<std::string>;
    const struct {
        const char* name;
        Args arguments;
        bool prints;
    } cases[] = {
        {"YES", {"corvane", "-CorvaneDeviceProbe", "YES"}, true},
        {"lower case", {"corvane", "-CorvaneDeviceProbe", "yes"}, false},
        {"last argument", {"corvane", "-CorvaneDeviceProbe"}, false},
        {"another value, then YES", {"-CorvaneDeviceProbe", "NO", "-CorvaneDeviceProbe", "YES"}, true},
        {"YES, then another value", {"-CorvaneDeviceProbe", "YES", "-CorvaneDeviceProbe", "NO"}, false},
        {"followed by an option", {"-CorvaneDeviceProbe", "-CorvaneStart"}, false},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        printDeviceProbeReportIfRequested(c.arguments, out, deviceProbeSample);
        // When the record is not asked for, nothing at all may be written, not even the prefix.
        EXPECT_EQ(!out.str().empty(), c.prints) << c.name;
        if (c.prints) {
            EXPECT_EQ(out.str(), "[DeviceProbe] " + deviceProbeSample().jsonText() + "\n") << c.name;
        }
    }
}

TEST(DeviceProbeReportJSON, SortedKeysAbsentValuesLeftOutAndReadBack) {
    const DeviceCapabilityProbeReport report = deviceProbeSample();
    const std::string text = report.jsonText();
    // The keys are in alphabetical order and the slash is escaped as \/. A false flag is still
    // written, while an unset value gets no line.
    EXPECT_EQ(text,
              "{\n"
              "  \"deviceClass\": \"Linux\",\n"
              "  \"machineIdentifier\": \"x86_64\",\n"
              "  \"operatingSystemVersionString\": \"Debian GNU\\/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)\",\n"
              "  \"osName\": \"Linux\",\n"
              "  \"osVersion\": \"6.1.0\",\n"
              "  \"physicalMemoryBytes\": 17179869184,\n"
              "  \"recordedAt\": \"2027-01-15T08:00:00Z\",\n"
              "  \"supportsBackgroundGPU\": false\n"
              "}");
    EXPECT_EQ(DeviceCapabilityProbeReport::decode(StrictReader::parse(text)), report);
    // Fills in two optional values, so that reading back is checked with them present as well as
    // absent.
    DeviceCapabilityProbeReport full = report;
    full.osBuild = "#1 SMP";
    full.footprintBytes = 5;
    EXPECT_EQ(DeviceCapabilityProbeReport::decode(StrictReader::parse(full.jsonText())), full);
    // A record with only osName lacks required keys and is refused, not filled with defaults.
    EXPECT_THROW(DeviceCapabilityProbeReport::decode(StrictReader::parse("{\"osName\":\"Linux\"}")), StrictReadError);
}

// Takes the expected values from the system at run time, so the test holds on different Linux
// machines.
TEST(DeviceProbeReportCurrent, ValuesOfThisMachine) {
    const SystemTime at(std::chrono::seconds(1'800'000'000));
    const DeviceCapabilityProbeReport report = DeviceCapabilityProbeReport::current(at);
    struct utsname uts {};
    ASSERT_EQ(::uname(&uts), 0);
    EXPECT_EQ(report.machineIdentifier, uts.machine);  // what `uname -m` prints
    EXPECT_EQ(report.osName, "Linux");
    // Only the ending is checked, because the text before it depends on the distribution.
    EXPECT_TRUE(report.operatingSystemVersionString.ends_with(" (kernel " + std::string(uts.release) + ")"));
    EXPECT_EQ(report.deviceClass, "Linux");
    EXPECT_FALSE(report.supportsBackgroundGPU);
    // This and the next two values are expected to be absent on Linux, not zero.
    EXPECT_FALSE(report.osProcAvailableMemoryBytes);
    EXPECT_FALSE(report.processLimitBytes);
    EXPECT_FALSE(report.statedDeviceCeilingBytes);
    EXPECT_EQ(report.recordedAt, at);
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    meminfo >> key >> kib;
    // Confirms that the first row is the total before its number is used; the row counts in units
    // of 1024 bytes.
    ASSERT_EQ(key, "MemTotal:");
    EXPECT_LE(report.physicalMemoryBytes, kib * 1024 + 65'536);  // MemTotal, or a cgroup limit below it
    EXPECT_GT(report.physicalMemoryBytes, 0u);
}

// Double quotes, single quotes and backslash escapes are all undone. Without a PRETTY_NAME there
// is no value, and the version text then falls back to plain "Linux" before the kernel release.
TEST(OSReleasePrettyName, QuotedEscapedAndMissing) {
    EXPECT_EQ(osReleasePrettyName("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(osReleasePrettyName("PRETTY_NAME='Single'"), "Single");
    EXPECT_EQ(osReleasePrettyName("PRETTY_NAME=\"A \\\"quoted\\\" name\""), "A \"quoted\" name");
    EXPECT_EQ(osReleasePrettyName("NAME=x\n"), std::nullopt);
    EXPECT_EQ(operatingSystemVersionText(std::nullopt, "6.1.0"), "Linux (kernel 6.1.0)");
}

}  // namespace
}  // namespace corvane
