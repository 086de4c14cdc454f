#include "platform/device/Thermal.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

TEST(Thermal, StateOfZonesAgainstTripPoints) {
    const std::vector<ThermalTrip> trips{{"active", 50'000}, {"passive", 90'000}, {"critical", 105'000}};
    struct Row {
        std::int64_t milliCelsius;
        int state;
    };
    const Row rows[] = {{20'000, thermalNominal},  {79'999, thermalNominal}, {80'000, thermalFair},
                        {89'999, thermalFair},     {90'000, thermalSerious}, {104'999, thermalSerious},
                        {105'000, thermalCritical}};
    for (const Row& row : rows)
        EXPECT_EQ(thermalStateOfZones({{row.milliCelsius, trips}}), row.state) << row.milliCelsius;
    EXPECT_EQ(thermalStateOfZones({}), thermalNominal);
    // The hottest zone decides.
    EXPECT_EQ(thermalStateOfZones({{20'000, trips}, {95'000, trips}}), thermalSerious);
    // A zone without a passive trip only reaches critical.
    EXPECT_EQ(thermalStateOfZones({{99'000, {{"critical", 100'000}}}}), thermalNominal);
}

TEST(Thermal, ReadsZonesFromSysfs) {
    TemporaryFolder root;
    auto zone = [&](const std::string& name, const std::string& temp,
                    const std::vector<std::pair<std::string, std::string>>& trips) {
        const std::filesystem::path folder = root.file(name);
        std::filesystem::create_directories(folder);
        if (!temp.empty()) std::ofstream(folder / "temp") << temp << "\n";
        for (std::size_t i = 0; i < trips.size(); ++i) {
            std::ofstream(folder / ("trip_point_" + std::to_string(i) + "_type")) << trips[i].first << "\n";
            std::ofstream(folder / ("trip_point_" + std::to_string(i) + "_temp")) << trips[i].second << "\n";
        }
    };
    zone("thermal_zone0", "45000", {{"passive", "95000"}, {"critical", "110000"}});
    zone("thermal_zone1", "", {{"passive", "1"}});  // no temperature: left out
    zone("thermal_zone2", "86000", {{"passive", "garbage"}, {"passive", "95000"}});
    zone("cooling_device0", "99999", {});  // not a zone
    auto zones = readThermalZones(root.path());
    std::sort(zones.begin(), zones.end(), [](auto& a, auto& b) { return a.milliCelsius < b.milliCelsius; });
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0], (ThermalZone{45'000, {{"passive", 95'000}, {"critical", 110'000}}}));
    EXPECT_EQ(zones[1], (ThermalZone{86'000, {{"passive", 95'000}}}));
    EXPECT_EQ(SysfsThermalSource(root.path()).currentState(), thermalFair);
    EXPECT_EQ(SysfsThermalSource(root.file("absent")).currentState(), thermalNominal);
}

}  // namespace
}  // namespace corvane
