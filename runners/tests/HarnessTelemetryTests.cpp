/*
 * Checks the one-shot telemetry sample, the thermal zones it draws on and its strict JSON form.
 * Temporary folders stand in for the kernel's files, with write and addZone laying them out, so
 * that the expected figures can be worked out by hand. One test samples the real process instead
 * and checks only relations that hold on any machine. The JSON test starts from a document that
 * reads back correctly and spoils one key at a time.
 */
#include "runners/telemetry/HarnessTelemetry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// Temperatures are in thousandths of a degree, as in sysfs: 75000 is 75 degrees. The single trip
// point is passive, and the state is judged by how close the temperature is to it.
void addZone(const TemporaryFolder& root, int index, int milliCelsius, int passiveTrip) {
    const std::string zone = root.file("thermal_zone" + std::to_string(index));
    write(zone + "/temp", std::to_string(milliCelsius) + "\n");
    write(zone + "/trip_point_0_type", "passive\n");
    write(zone + "/trip_point_0_temp", std::to_string(passiveTrip) + "\n");
}

TEST(HarnessTelemetry, TakesEveryFigureFromItsSources) {
    TemporaryFolder folder;
    HarnessTelemetrySources sources;
    sources.memory.statusFile = folder.file("status");
    // This file does not exist, so no cgroup limit applies and the available size falls back to
    // MemAvailable, 64 * 1024 = 65536.
    sources.memory.cgroupFile = folder.file("no-cgroup");
    sources.memory.meminfoFile = folder.file("meminfo");
    sources.sysfsRoot = folder.file("sys");
    write(sources.memory.statusFile,
          "VmHWM:\t  900 kB\nVmRSS:\t  800 kB\nRssAnon:\t 300 kB\nRssShmem:\t 20 kB\nVmSwap:\t 4 kB\n");
    write(sources.memory.meminfoFile, "MemTotal: 100 kB\nMemAvailable:   64 kB\n");
    write(sources.sysfsRoot + "/firmware/acpi/platform_profile", "low-power\n");
    TemporaryFolder thermalRoot;
    addZone(thermalRoot, 0, 75000, 80000);
    // Built once the zone is in place, because the zone list is read a single time. It has to
    // outlive the sample, since sources holds a plain pointer to it.
    const CachedThermalZones zones(thermalRoot.path());
    sources.thermal = &zones;

    const HarnessTelemetry sample = sampleHarnessTelemetry(5000, sources);
    // The footprint is RssAnon + RssShmem + VmSwap = 300 + 20 + 4 = 324 kB. It counts swapped
    // memory and leaves out the rest of the 800 kB resident size.
    EXPECT_EQ(sample.footprintBytes, 324u * 1024);
    EXPECT_GE(sample.peakFootprintBytes, sample.footprintBytes);
    EXPECT_EQ(sample.residentBytes, 800u * 1024);
    EXPECT_EQ(sample.peakResidentBytes, 900u * 1024);
    EXPECT_EQ(sample.availableBytes, 64u * 1024);
    EXPECT_EQ(sample.declaredBudgetBytes, 5000u);
    // At 75000 the zone is 5000 below its passive trip of 80000, which is already more than
    // nominal.
    EXPECT_EQ(sample.thermalState, "fair");
    EXPECT_TRUE(sample.lowPowerModeEnabled);
}

TEST(HarnessTelemetry, AnUnreadableStatusGivesZeroSizesNotAFailure) {
    TemporaryFolder folder;
    HarnessTelemetrySources sources;
    sources.memory.statusFile = folder.file("missing");
    // The folder holds no platform profile, and a missing profile reads as low power off. The
    // available size is not checked here, as its files are left at their defaults.
    sources.sysfsRoot = folder.path();
    const CachedThermalZones none(folder.file("no-thermal"));
    sources.thermal = &none;
    const HarnessTelemetry sample = sampleHarnessTelemetry(1, sources);
    EXPECT_EQ(sample.footprintBytes, 0u);
    EXPECT_EQ(sample.residentBytes, 0u);
    EXPECT_EQ(sample.thermalState, "nominal");
    EXPECT_FALSE(sample.lowPowerModeEnabled);
}

TEST(HarnessTelemetry, TheProcessSampleReadsThisProcess) {
    const HarnessTelemetry sample = HarnessTelemetry::sample(123);
    EXPECT_GT(sample.footprintBytes, 0u);
    EXPECT_GE(sample.peakFootprintBytes, sample.footprintBytes);
    EXPECT_GT(sample.residentBytes, 0u);
    EXPECT_EQ(sample.declaredBudgetBytes, 123u);
    EXPECT_FALSE(sample.thermalState.empty());
}

TEST(CachedThermalZones, ListsZonesOnceAndRereadsTheirTemperatures) {
    TemporaryFolder root;
    addZone(root, 0, 20000, 80000);
    const CachedThermalZones zones(root.path());
    EXPECT_EQ(zones.zoneCount(), 1u);
    EXPECT_EQ(zones.currentState(), thermalNominal);
    // Only the temperature file changes. The zone goes from 60000 below its trip to 5000 above it,
    // and the same object reports that without being rebuilt.
    write(root.file("thermal_zone0/temp"), "85000\n");
    EXPECT_EQ(zones.currentState(), thermalSerious);
    // A zone that appears later is not listed: the list is read once.
    addZone(root, 1, 99000, 50000);
    EXPECT_EQ(zones.zoneCount(), 1u);
    EXPECT_EQ(zones.currentState(), thermalSerious);
}

TEST(CachedThermalZones, AFolderWithoutZonesIsNominal) {
    TemporaryFolder root;
    // The folder exists but is empty, unlike the missing thermal folder used in the unreadable
    // status test; both give nominal.
    const CachedThermalZones zones(root.path());
    EXPECT_EQ(zones.zoneCount(), 0u);
    EXPECT_EQ(zones.currentState(), thermalNominal);
}

// Sizes are whole non-negative numbers: a negative or fractional one is refused naming its key,
// never wrapped to 18446744073709551615 or cut to 1.
TEST(HarnessTelemetry, NegativeAndFractionalSizesAreRefused) {
    HarnessTelemetry sample;
    sample.footprintBytes = 10;
    sample.availableBytes = 20;
    sample.thermalState = "nominal";
    const nlohmann::json written = sample;
    // The unspoiled document has to read back first, otherwise a refusal below could be due to
    // something other than the altered key.
    EXPECT_EQ(written.get<HarnessTelemetry>(), sample);
    // Besides negative and fractional sizes, the table holds wrong types: a size given as the
    // string "1" and a flag given as the number 1 are refused, not converted.
    const struct {
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"footprintBytes", -1},       {"peakFootprintBytes", 1.5}, {"availableBytes", -1},      {"residentBytes", "1"},
        {"declaredBudgetBytes", 2.5}, {"lowPowerModeEnabled", 1},  {"peakResidentBytes", -0.5},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps exactly one key wrong, so the error can be tied to it.
        nlohmann::json document = written;
        document[c.key] = c.value;
        try {
            (void)document.get<HarnessTelemetry>();
            ADD_FAILURE() << c.key << " = " << c.value.dump() << " was read";
        } catch (const StrictReadError& error) {
            // The "$." prefix pins the whole key at the top level: "$.footprintBytes" does not
            // match a message about "$.peakFootprintBytes".
            EXPECT_NE(std::string(error.what()).find(std::string("$.") + c.key), std::string::npos) << error.what();
        }
    }
    nlohmann::json whole = written;
    // Stored as a JSON float, unlike the integer 10 in the original document, yet it reads as the
    // same size because nothing is lost.
    whole["footprintBytes"] = 10.0;
    EXPECT_EQ(whole.get<HarnessTelemetry>(), sample) << "a whole float is a whole number";
}

}  // namespace
}  // namespace corvane
