/*
 * Builds a map of volume calibrations from a list of mount paths, asks calibrationCovering for the
 * one that covers a root, and compares the mount path of the answer with the expected one. A
 * parameter table supplies the mounts, the root and the expectation, so a new rule is added as a
 * row. An expectation of nullopt means that no mount covers the root.
 */
#include <gtest/gtest.h>

#include "app/orchestration/CalibrationLookup.hpp"

namespace corvane {
namespace {

struct CalibrationLookupCase {
    const char* name;
    std::vector<std::string> mounts;
    std::string root;
    std::optional<std::string> expected;
};

class CalibrationLookupCases : public ::testing::TestWithParam<CalibrationLookupCase> {};

TEST_P(CalibrationLookupCases, FindsTheCoveringMount) {
    std::map<std::string, VolumeCalibration> calibrations;
    int key = 0;
    for (const auto& mount : GetParam().mounts) {
        VolumeCalibration calibration;
        calibration.volumeMountPath = mount;
        calibration.bytesPerSecond = 1e9;
        // Keys unrelated to the mount paths: the lookup reads the values only.
        calibrations["k" + std::to_string(key++)] = calibration;
    }
    const auto found = calibrationCovering(calibrations, GetParam().root);
    // A fatal check, because the next line dereferences the expectation whenever something was
    // found: both sides must first agree on whether there is a value.
    ASSERT_EQ(found.has_value(), GetParam().expected.has_value());
    if (found) EXPECT_EQ(found->volumeMountPath, *GetParam().expected);
}

// Covering goes by whole path components: /mnt/models covers /mnt/models/k3 but not
// /mnt/modelsold/x.
INSTANTIATE_TEST_SUITE_P(
    All, CalibrationLookupCases,
    ::testing::Values(
        CalibrationLookupCase{"emptyMap", {}, "/mnt/models/k3", std::nullopt},
        CalibrationLookupCase{"below", {"/mnt/models"}, "/mnt/models/k3", "/mnt/models"},
        CalibrationLookupCase{"equal", {"/mnt/models"}, "/mnt/models", "/mnt/models"},
        CalibrationLookupCase{"siblingWithTheSamePrefix", {"/mnt/models"}, "/mnt/modelsold/x", std::nullopt},
        CalibrationLookupCase{"trailingSlashOnTheMount", {"/mnt/models/"}, "/mnt/models/k3", "/mnt/models/"},
        CalibrationLookupCase{"innermostOfNestedMountsWins", {"/", "/mnt/models/fast", "/mnt/models"},
                              "/mnt/models/fast/k3", "/mnt/models/fast"},
        CalibrationLookupCase{"rootCoversEverything", {"/"}, "/srv/x", "/"},
        CalibrationLookupCase{"emptyMountCoversNothing", {""}, "/srv/x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
