/*
 * Checks the decision whether a download fits on a volume, from the measured figures to a verdict
 * of fits, refused or unknown. The table drives the verdict from a storage snapshot, and the last
 * test follows the same figures through FreeSpace, its JSON form and the headroom rules.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "hub/options/DownloadOptions.hpp"
#include "storage-locations/space/FreeSpace.hpp"

namespace corvane {
namespace {

// Takes the two capacity figures separately because the verdict has to choose between them. The
// path and volume name are fixed, since they appear in the expected messages and errors.
StorageInfo snapshotWith(std::optional<std::int64_t> important, std::optional<std::int64_t> available,
                         std::optional<bool> readOnly = std::nullopt) {
    StorageInfo s;
    s.resolvedPath = "/data/models";
    s.volumeName = "Data";
    s.volumeAvailableBytesForImportantUsage = important;
    s.volumeAvailableBytes = available;
    s.volumeIsReadOnly = readOnly;
    return s;
}

struct VerdictCase {
    std::string name;
    StorageInfo storage;
    std::uint64_t required;
    std::uint64_t headroom;
    SpaceVerdict expected;
};
std::ostream& operator<<(std::ostream& out, const VerdictCase& c) { return out << c.name; }

class SpaceVerdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(SpaceVerdicts, JudgeTheAvailableFigure) {
    const auto& c = GetParam();
    EXPECT_EQ(SpaceVerdict::forStorageInfo(c.required, c.storage, c.headroom), c.expected);
}

// The error repeats need, headroom and available figure unchanged, so it must not carry their sum,
// which may not fit.
SpaceVerdict refusedWith(std::uint64_t need, std::uint64_t headroom, std::int64_t available) {
    return {
        SpaceVerdict::Refused{DownloadError(DownloadError::InsufficientFreeSpace{need, headroom, available, "Data"})}};
}

constexpr std::uint64_t freeSpaceU64max = std::numeric_limits<std::uint64_t>::max();

// A fit reports what is left after need and headroom: 1000 - 600 - 400 = 0 still fits, while 999
// is refused. The important-usage figure is preferred, 9000 - 1000 = 8000, but a zero there falls
// back to the other figure, 5000 - 1000 = 4000. The largest need plus 1 would wrap to 0 in
// unsigned arithmetic and seem to fit, so it must be refused. A missing or negative figure gives
// unknown, not refused, and a read-only volume is refused however much room it has.
INSTANTIATE_TEST_SUITE_P(
    Volumes, SpaceVerdicts,
    ::testing::Values(
        VerdictCase{"ImportantFigureZeroFallsBack", snapshotWith(0, 5000), 1000, 0, {SpaceVerdict::Fits{4000}}},
        VerdictCase{"ImportantFigurePreferred", snapshotWith(9000, 5000), 1000, 0, {SpaceVerdict::Fits{8000}}},
        VerdictCase{"NoFigure",
                    snapshotWith(std::nullopt, std::nullopt),
                    1,
                    0,
                    {SpaceVerdict::Unknown{"the volume behind '/data/models' reported no available capacity, so its "
                                           "free space is not known"}}},
        VerdictCase{"NegativeFigure",
                    snapshotWith(std::nullopt, -1),
                    1,
                    0,
                    {SpaceVerdict::Unknown{"the volume behind '/data/models' reported a negative available capacity, "
                                           "so its free space is not usable"}}},
        VerdictCase{"NothingNeededOnAFullVolume", snapshotWith(std::nullopt, 0), 0, 0, {SpaceVerdict::Fits{0}}},
        VerdictCase{"OneByteOnAFullVolume", snapshotWith(std::nullopt, 0), 1, 0, refusedWith(1, 0, 0)},
        VerdictCase{"ExactFit", snapshotWith(std::nullopt, 1000), 600, 400, {SpaceVerdict::Fits{0}}},
        VerdictCase{"OneByteShort", snapshotWith(std::nullopt, 999), 600, 400, refusedWith(600, 400, 999)},
        VerdictCase{"OverflowingNeed", snapshotWith(std::nullopt, 1000), freeSpaceU64max, 1,
                    refusedWith(freeSpaceU64max, 1, 1000)},
        VerdictCase{
            "ReadOnlyVolume",
            snapshotWith(std::nullopt, 1'000'000, true),
            1,
            0,
            {SpaceVerdict::Refused{DownloadError(DownloadError::DestinationIsReadOnlyVolume{"/data/models"})}}}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

TEST(FreeSpaces, FromSnapshotJSONAndHeadroom) {
    auto s = snapshotWith(10, 20, true);
    s.volumeTotalBytes = 30;
    const auto space = FreeSpace::fromStorageInfo(s);
    EXPECT_TRUE(space.isReadOnly);
    EXPECT_FALSE(space.isRemovable);
    EXPECT_FALSE(space.isInternal);
    // isInternal is not set in this snapshot, and an unset value counts as fixed internal; only
    // the explicit false further down changes the answer.
    EXPECT_TRUE(space.isFixedInternal());
    EXPECT_EQ(space.usableBytes(), 10);
    EXPECT_EQ(FreeSpace::decode(StrictReader(nlohmann::json(space))), space);
    EXPECT_EQ(nlohmann::json(FreeSpace{}).dump(), R"({"isReadOnly":false,"isRemovable":false})");
    // Uses the preferred figure, 10 - 1 = 9, and fits although this space is marked read-only:
    // make() judges the figures alone.
    EXPECT_EQ(SpaceVerdict::make(1, 0, space, "/Volumes/D"), (SpaceVerdict{SpaceVerdict::Fits{9}}));
    FreeSpace external = space;
    external.isInternal = false;
    EXPECT_FALSE(external.isFixedInternal());
    // The smaller headroom needs both arguments to be true; if either is false, the result is 8
    // GiB, 8 x 1024^3 = 8'589'934'592.
    EXPECT_EQ(FreeSpaceHeadroom::bytes(true, true), 2'000'000'000u);
    EXPECT_EQ(FreeSpaceHeadroom::bytes(true, false), 8'589'934'592u);
    EXPECT_EQ(FreeSpaceHeadroom::bytes(false, true), 8'589'934'592u);
    DownloadOptions options;
    EXPECT_EQ(options.freeSpaceHeadroomBytes(space), 8'589'934'592u);
    // An override of zero is a real choice of no headroom, different from leaving the override
    // unset.
    options.freeSpaceHeadroomOverrideBytes = 0;
    EXPECT_EQ(options.freeSpaceHeadroomBytes(space), 0u);
}

}  // namespace
}  // namespace corvane
