/*
 * Checks the verdict on whether a model can run on a device, the device profile behind it, and the
 * fixed lists of publications. The verdict is tested as a table: each row pairs a descriptor with
 * a device and names the exact verdict, reason and headroom. The publication tests pin published
 * figures and, above all, which comparisons of repository names ignore letter case and which do
 * not.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "catalog/fitness/PlatformFitness.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "catalog/tests/CatalogTestValues.hpp"

namespace corvane {
namespace {

using testing_values::hubDescriptor;

// Sets just the values the fitness rules are tested with; the other fields keep their defaults.
DeviceProfile profile(Platform platform, std::uint64_t budget, bool entitlement = false) {
    DeviceProfile p;
    p.platform = platform;
    p.processMemoryBudgetBytes = budget;
    p.hasIncreasedMemoryLimitEntitlement = entitlement;
    return p;
}

// A null minimum means that none was measured, while 0 is a measured minimum of zero bytes. The
// two lead to different verdicts. The display name matters because the expected reasons begin with
// it.
ModelDescriptor named(std::optional<std::uint64_t> minimum,
                      RunnerAvailability runner = RunnerAvailability::decodeRunner) {
    ModelDescriptor d = hubDescriptor();
    d.displayName = "Model A";
    d.minimumBudgetBytes = minimum;
    d.runner = runner;
    return d;
}

// One row of the verdict table. The reason is compared word for word, and an empty headroom means
// that the verdict states none.
struct FitnessCase {
    std::string name;
    ModelDescriptor descriptor;
    DeviceProfile device;
    PlatformFitness::Verdict verdict;
    std::string reason;
    std::optional<std::int64_t> headroom;
};
// Lets GoogleTest show the row's name in a failure message in place of the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const FitnessCase& c) { return out << c.name; }

class FitnessVerdicts : public ::testing::TestWithParam<FitnessCase> {};

// The rules are tried in order: no runner, no measured minimum, budget below the minimum, and then
// iOS without the entitlement. What passes them all is runnable. The first row, for instance, has
// both a minimum and a large enough budget, but the missing runner decides.
TEST_P(FitnessVerdicts, FollowTheFirstRuleThatApplies) {
    const auto& c = GetParam();
    const PlatformFitness got = fitness(c.descriptor, c.device);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.headroomBytes, c.headroom);
    // The free space needed is the download size, 1020 bytes for these descriptors, and is
    // reported even when the model is refused or has no runner.
    EXPECT_EQ(got.requiredFreeBytes, c.descriptor.totalBytes());
}

constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();

// Headroom is the budget minus the minimum: 32000000000 - 48000000000 gives -16000000000. The
// difference of two unsigned 64-bit numbers may not fit a signed one, so it is held at the signed
// limits, as the rows with u64max show at both ends. A budget equal to the minimum is enough and
// leaves a headroom of 0. The row names become test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Devices, FitnessVerdicts,
    ::testing::Values(
        FitnessCase{"NoRunnerEvenWithMinimum", named(1000, RunnerAvailability::none),
                    profile(Platform::linux_, 1 << 30), PlatformFitness::Verdict::noRunner,
                    "Model A is published and downloadable, but no runner for it ships in this build.", std::nullopt},
        FitnessCase{"NoMeasuredMinimum", named(std::nullopt), profile(Platform::linux_, 1 << 30),
                    PlatformFitness::Verdict::runnableWithCaveats,
                    "Model A has a runner but no measured minimum budget, so no fit can be stated.", std::nullopt},
        FitnessCase{"RefusedBelowMinimum", named(48'000'000'000ULL), profile(Platform::macOS, 32'000'000'000ULL),
                    PlatformFitness::Verdict::refused,
                    "Model A has only ever run at 48000000000 bytes, and this device offers 32000000000.",
                    -16'000'000'000LL},
        FitnessCase{"RefusedWithHugeShortfall", named(u64max), profile(Platform::linux_, 0),
                    PlatformFitness::Verdict::refused,
                    "Model A has only ever run at 18446744073709551615 bytes, and this device offers 0.",
                    std::numeric_limits<std::int64_t>::min()},
        FitnessCase{"RunnableAtExactlyTheMinimum", named(8'000'000'000ULL), profile(Platform::macOS, 8'000'000'000ULL),
                    PlatformFitness::Verdict::runnable,
                    "Model A has run at 8000000000 bytes and this device reports more.", 0},
        FitnessCase{"LinuxDesktopIsRunnable", named(8'000'000'000ULL), profile(Platform::linux_, 9'000'000'000ULL),
                    PlatformFitness::Verdict::runnable,
                    "Model A has run at 8000000000 bytes and this device reports more.", 1'000'000'000},
        FitnessCase{"IOSWithoutEntitlement", named(8'000'000'000ULL), profile(Platform::iOS, 9'000'000'000ULL),
                    PlatformFitness::Verdict::runnableWithCaveats,
                    "Model A fits the reported budget, but without the increased-memory-limit entitlement iOS may "
                    "lower it mid-run.",
                    1'000'000'000},
        FitnessCase{"IOSWithEntitlement", named(8'000'000'000ULL), profile(Platform::iOS, 9'000'000'000ULL, true),
                    PlatformFitness::Verdict::runnable,
                    "Model A has run at 8000000000 bytes and this device reports more.", 1'000'000'000},
        FitnessCase{"HeadroomCappedAtLargestSigned", named(0), profile(Platform::linux_, u64max),
                    PlatformFitness::Verdict::runnable, "Model A has run at 0 bytes and this device reports more.",
                    std::numeric_limits<std::int64_t>::max()}),
    [](const ::testing::TestParamInfo<FitnessCase>& info) { return info.param.name; });

TEST(DeviceProfiles, CurrentIsALinuxDesktopWithoutGPUOrProcessLimit) {
    // The memory reading is passed in as a function, so the test knows the expected budget
    // whatever machine it runs on.
    const auto current = DeviceProfile::current([] { return std::uint64_t{34'359'738'368ULL}; });
    EXPECT_EQ(current.platform, Platform::linux_);
    EXPECT_TRUE(isDesktop(current.platform));
    EXPECT_EQ(current.processMemoryBudgetBytes, 34'359'738'368ULL);
    EXPECT_FALSE(current.hasMLXGPU);
    EXPECT_FALSE(current.hasIncreasedMemoryLimitEntitlement);
    EXPECT_FALSE(current.processLimitBytes);
    // Without an argument the real machine is asked. Its size is unknown here, so the test asks
    // only for more than zero.
    EXPECT_GT(DeviceProfile::current().processMemoryBudgetBytes, 0u);
}

// processLimitBytes is optional and its key is left out when absent, so the text has four keys, in
// sorted order. With a limit set, the profile must still read back equal.
TEST(DeviceProfiles, JSONOmitsAnAbsentLimitAndReadsBackEqual) {
    const auto p = profile(Platform::macOS, 64);
    const nlohmann::json json = p;
    EXPECT_EQ(
        json.dump(),
        R"({"hasIncreasedMemoryLimitEntitlement":false,"hasMLXGPU":false,"platform":"macOS","processMemoryBudgetBytes":64})");
    EXPECT_EQ(DeviceProfile::decode(StrictReader(json)), p);
    auto limited = p;
    limited.processLimitBytes = 32;
    EXPECT_EQ(DeviceProfile::decode(StrictReader(nlohmann::json(limited))), limited);
    // The text has the four keys of a complete profile, so the unknown platform name is what makes
    // it fail.
    EXPECT_THROW(
        DeviceProfile::decode(StrictReader::parse(
            R"({"platform":"windows","processMemoryBudgetBytes":1,"hasMLXGPU":false,"hasIncreasedMemoryLimitEntitlement":false})")),
        StrictReadError);
}

TEST(PlatformFitnesses, JSONRoundTrip) {
    const auto fit = fitness(named(48'000'000'000ULL), profile(Platform::macOS, 32'000'000'000ULL));
    EXPECT_EQ(PlatformFitness::decode(StrictReader(nlohmann::json(fit))), fit);
    // The missing runner is decided before any budget is compared, so there is no headroom, and
    // its key is left out of the JSON instead of being written as null.
    const auto noRunner = fitness(named(1, RunnerAvailability::none), profile(Platform::macOS, 2));
    EXPECT_FALSE(nlohmann::json(noRunner).contains("headroomBytes"));
    EXPECT_EQ(PlatformFitness::decode(StrictReader(nlohmann::json(noRunner))), noRunner);
}

TEST(RetainedPublicationsList, HoldsTheOriginalV41FlashRelease) {
    // The size is asserted first because front() on an empty list is undefined.
    ASSERT_EQ(RetainedPublications::all().size(), 1u);
    const auto& original = RetainedPublications::all().front();
    EXPECT_EQ(original, RetainedPublications::deepseekV41FlashOriginal());
    // The original release has the same model id as the bundled 1017 entry. The two differ in
    // their repository, so the id alone does not tell them apart.
    EXPECT_EQ(original.descriptor().id, ModelID::deepseekV41Flash);
    EXPECT_EQ(original.descriptor().displayName, "DeepSeek V4.1 Flash (original release)");
    EXPECT_EQ(original.publishedRepository(), "selvarek/DeepSeek-V4.1-Flash-corvane");
    EXPECT_EQ(original.sourceRepository(), "deepseek-ai/DeepSeek-V4.1-Flash");
    EXPECT_EQ(original.sourceRevision(), "df42c109f1defefcbfcedbe7d905718a12266e40");
    EXPECT_EQ(original.descriptor().payloadBytes, 517'260'264'264ULL);
    EXPECT_EQ(original.descriptor().largestFileBytes, 8'192'016'384ULL);
    EXPECT_EQ(original.descriptor().minimumBudgetBytes, 3'410'000'000ULL);
}

// Recognition ignores letter case but needs the whole name: the 1017 repository differs by a few
// characters and is not a retained one.
TEST(RetainedPublicationsList, RepositoryIsRecognisedIgnoringCase) {
    EXPECT_TRUE(RetainedPublications::isRetainedRepository("SELVAREK/DEEPSEEK-V4.1-FLASH-CORVANE"));
    EXPECT_FALSE(RetainedPublications::isRetainedRepository("selvarek/DeepSeek-V4.1-Flash-1017-corvane"));
}

// Both revisions must be pinned, the one in the descriptor and the one of the source repository.
// Each line leaves a different one as "main". The constructor throws logic_error, since such a
// value can only come from the code itself.
TEST(RetainedPublicationsList, UnpinnedPublicationIsAProgrammingError) {
    EXPECT_THROW(RetainedPublication(hubDescriptor("m", "a/b", "main"), "x/y", std::string(40, 'a')), std::logic_error);
    EXPECT_THROW(RetainedPublication(hubDescriptor(), "x/y", "main"), std::logic_error);
}

// Two repositories count as the coded one, under different owners. The plain Kimi K3 repository,
// without "coded" in its name, does not.
TEST(PreparedEntries, CodedKimiK3RepositoriesIgnoringCase) {
    EXPECT_TRUE(PreparedCatalogEntries::isCodedKimiK3Repository("UNPUBLISHED/KIMI-K3-CODED-CORVANE"));
    EXPECT_TRUE(PreparedCatalogEntries::isCodedKimiK3Repository("selvarek/Kimi-K3-coded-corvane"));
    EXPECT_FALSE(PreparedCatalogEntries::isCodedKimiK3Repository("selvarek/Kimi-K3-corvane"));
    EXPECT_EQ(PreparedCatalogEntries::codedKimiK3Notes().size(), 2u);
}

TEST(Qwen4Publications, ReferenceTemplateAndMatching) {
    EXPECT_EQ(Qwen4Publication::repoRef(), (HuggingFaceRepoRef{"selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane",
                                                               "a50c7c30f3ed592dcc189531705125e75ce455b7"}));
    const auto& t = Qwen4Publication::templateDescriptor();
    EXPECT_EQ(t.id, ModelID::qwen4_35bA3b);
    EXPECT_EQ(t.source.repoRef()->revision, std::string(40, '0'));
    EXPECT_EQ(t.totalBytes(), 0u);
    EXPECT_FALSE(t.minimumBudgetBytes);
    // The budget here is 2 to the power of 40 bytes, yet the verdict keeps its caveat: without a
    // measured minimum, no amount of memory makes the template plainly runnable.
    EXPECT_EQ(fitness(t, profile(Platform::linux_, 1ULL << 40)).verdict, PlatformFitness::Verdict::runnableWithCaveats);
    // The repository name is compared ignoring case, the revision exactly. The second call gives
    // the right name and the same hex digits in upper case, and is refused.
    EXPECT_TRUE(Qwen4Publication::matches("SELVAREK/qwen4-35b-a3b-oq4e-mtp-corvane",
                                          "a50c7c30f3ed592dcc189531705125e75ce455b7"));
    EXPECT_FALSE(Qwen4Publication::matches("selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane",
                                           "A50C7C30F3ED592DCC189531705125E75CE455B7"));
}

}  // namespace
}  // namespace corvane
