/*
 * Checks the environment report as text for people and as JSON for programs. A sample report with
 * fixed values goes through the text layout, first whole and then with single fields changed to
 * see which rows react. The last test captures the real machine, where values are unknown
 * beforehand, so it checks form, presence and the round trip through JSON.
 */
#include "storage/environment/EnvironmentReport.hpp"

#include "storage/core/JSONOutput.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace corvane {
namespace {

// Fixed values keep the text the same on every machine. Fields not set here keep their defaults,
// and the layout test relies on that: the access row reads "r-" because only readability is
// switched on.
EnvironmentReport sampleReport() {
    EnvironmentReport report;
    report.timestamp = "2026-12-15T04:35:19.123Z";
    report.gitRevision = "0123456789ab";
    report.tool = {"corvane", "0.1"};
    report.device.cpuBrand = "Test CPU";
    report.device.cpuCoreCount = 8;
    report.device.activeProcessorCount = 8;
    report.device.physicalMemoryBytes = 16ull << 30;
    report.device.pageSizeBytes = 4096;
    report.os = {"Linux", "6.1.0", std::nullopt, "6.1.0-18-amd64", "Linux"};
    // The second value is left empty and has no row in the expected text, while 1536 bytes must
    // print as 1.5 KiB.
    report.process = {1536, std::nullopt, "nominal", false};
    report.storage.requestedPath = "/data/m.bin";
    report.storage.resolvedPath = "/data/m.bin";
    report.storage.pathExists = true;
    report.storage.pathIsReadable = true;
    report.storage.fileSizeBytes = 1024;
    report.storage.volumeName = "data";
    report.storage.volumeMountPath = "/data";
    report.storage.filesystemType = "ext4";
    report.storage.volumeTotalBytes = 2048;
    report.storage.volumeAvailableBytes = 1024;
    report.storage.volumeIsInternal = true;
    report.storage.volumeIsReadOnly = true;
    return report;
}

TEST(EnvironmentReportTest, TextLayout) {
    // Values start in column 21: two blanks, then the label padded to 18 characters. Sections are
    // parted by one empty line, and the last row has no line break, so the caller has to add one.
    const std::string expected =
        "corvane 0.1 (0123456789ab)\n"
        "\n"
        "device\n"
        "  cpu               Test CPU\n"
        "  cores             8 logical, 8 active\n"
        "  memory            16.0 GiB\n"
        "  page size         4.0 KiB\n"
        "\n"
        "os\n"
        "  version           Linux 6.1.0\n"
        "  kernel            Linux 6.1.0-18-amd64\n"
        "\n"
        "process\n"
        "  resident          1.5 KiB\n"
        "  thermal           nominal\n"
        "  low power         disabled\n"
        "\n"
        "storage\n"
        "  path              /data/m.bin\n"
        "  file size         1.0 KiB\n"
        "  access            r-\n"
        "  volume            data\n"
        "  mounted at        /data\n"
        "  filesystem        ext4\n"
        "  capacity          2.0 KiB\n"
        "  free              1.0 KiB\n"
        "  flags             internal, read-only";
    EXPECT_EQ(sampleReport().textLines(), expected);
}

TEST(EnvironmentReportTest, CoresRowAndMissingPathVariants) {
    struct Case {
        std::optional<std::int64_t> logical, performance, efficiency;
        const char* cores;
    };
    // The split into performance and efficiency cores is shown only when both numbers are known;
    // with 6 and no second number the row falls back to the plain count.
    const Case cases[] = {
        {8, 6, 2, "  cores             8 logical (6 performance + 2 efficiency), 8 active"},
        {8, 6, std::nullopt, "  cores             8 logical, 8 active"},
        {std::nullopt, std::nullopt, std::nullopt, "  cores             unknown, 8 active"},
    };
    for (const auto& c : cases) {
        auto report = sampleReport();
        report.device.cpuCoreCount = c.logical;
        report.device.performanceCoreCount = c.performance;
        report.device.efficiencyCoreCount = c.efficiency;
        // The added line break pins the end of the row, so extra text after "active" would fail.
        EXPECT_NE(report.textLines().find(std::string(c.cores) + "\n"), std::string::npos) << c.cores;
    }
    auto report = sampleReport();
    // Only the flag changes; the size of 1024 is still set, so the missing "file size" row further
    // down shows that the flag decides.
    report.storage.pathExists = false;
    report.os.kernelType.reset();
    report.os.kernelVersion.reset();
    report.os.build = "#1 SMP";
    const auto text = report.textLines();
    EXPECT_NE(text.find("  exists            no (volume below describes the nearest existing parent)\n"),
              std::string::npos);
    EXPECT_EQ(text.find("file size"), std::string::npos);
    // Searches the whole text, so no row may mention the word once both kernel values are gone.
    EXPECT_EQ(text.find("kernel"), std::string::npos);
    // A build text is appended to the version in brackets; the sample has none and prints the bare
    // version.
    EXPECT_NE(text.find("  version           Linux 6.1.0 (#1 SMP)\n"), std::string::npos);
}

TEST(EnvironmentReportTest, CaptureOfThisMachineAndBothJsonForms) {
    // An empty path is accepted and the report then describes a directory.
    auto report = EnvironmentReport::capture("");
    EXPECT_TRUE(std::regex_match(report.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(report.schemaVersion, 1);
    EXPECT_EQ(report.reportType, "environment");
    EXPECT_EQ(report.tool.name, "corvane");
    EXPECT_TRUE(report.storage.pathIsDirectory);
    EXPECT_TRUE(report.process.residentBytes.has_value());

    nlohmann::json plain = report;
    // Every field must survive the trip, empty ones included, or the two reports would differ.
    EXPECT_EQ(plain.get<EnvironmentReport>(), report);
    EXPECT_TRUE(plain.contains("schemaVersion"));
    EXPECT_TRUE(plain["device"].contains("physicalMemoryBytes"));

    // JSONOutput rewrites the keys to snake case at every depth, while the plain conversion above
    // keeps the member names.
    auto snake = nlohmann::json::parse(JSONOutput::string(report, false));
    EXPECT_TRUE(snake.contains("schema_version"));
    EXPECT_TRUE(snake["device"].contains("physical_memory_bytes"));
    EXPECT_TRUE(snake["storage"].contains("volume_available_bytes_for_important_usage"));
    // The key stays with a null, so a reader can tell an unknown value from a misspelt name.
    EXPECT_TRUE(snake["storage"]["volume_available_bytes_for_important_usage"].is_null());
}

}  // namespace
}  // namespace corvane
