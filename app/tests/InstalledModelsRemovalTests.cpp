/*
 * Removes an installed copy from disk and checks what the registry keeps of it afterwards: an
 * outcome text per path, the in-flight marker, any paused verification and the number of scans. A
 * removal that starts gives back either a receipt or an error text, and a scan follows success but
 * not failure. A removal that may not start at all throws instead and records no outcome. The
 * harness works on a real temporary folder, so the checks on files are made against the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/testing/InstalledCopyHarness.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {
namespace {

TEST(InstalledModelsRemoval, RemovesTheCopyRecordsItsOutcomeAndRescans) {
    testing::InstalledCopyHarness harness;
    const auto result = harness.remove();
    // The streamed std::get runs only when the assertion fails. On success the variant holds a
    // receipt, and asking it for the string would throw.
    ASSERT_TRUE(std::holds_alternative<ArtifactRemovalReceipt>(result)) << std::get<std::string>(result);
    // The receipt counts exact bytes while the outcome text below is rounded: 1500 bytes read as
    // '<1 MB'.
    EXPECT_EQ(std::get<ArtifactRemovalReceipt>(result).removedRegularFileBytes, 1500u);
    EXPECT_FALSE(std::filesystem::exists(harness.copy.rootPath));
    EXPECT_TRUE(std::filesystem::exists(harness.folder.path() + "/org"));  // nothing outside the copy
    EXPECT_EQ(harness.models->removalOutcome().at(harness.copy.rootPath), "Removed <1 MB from this device.");
    EXPECT_FALSE(harness.models->removalInFlight());
    EXPECT_EQ(harness.scans, 1);
}

TEST(InstalledModelsRemoval, RemovingThePausedCopyClearsItsPausedVerification) {
    testing::InstalledCopyHarness harness;
    harness.models->setPausedVerification(InstalledModels::PausedVerification{
        harness.copy, {ArtifactVerificationRequest::Full{}}, std::string(InstalledModels::pausedVerificationReason)});
    harness.remove();
    EXPECT_FALSE(harness.models->pausedVerification());
}

TEST(InstalledModelsRemoval, NothingMeasuredReadsNotMeasured) {
    testing::InstalledCopyHarness harness;
    harness.models->setRemovalOperation([](const ArtifactVerificationRoot& root) {
        // A receipt of zeros stands for a removal that measured nothing, and the text must then
        // say so instead of claiming a size of zero. This operation deletes no file.
        return ArtifactRemovalReceipt{root.rootURL(), 0, 0};
    });
    harness.remove();
    EXPECT_EQ(harness.models->removalOutcome().at(harness.copy.rootPath), "Removed not measured from this device.");
}

TEST(InstalledModelsRemoval, ACopyDeletedByHandFailsBeforeAnythingIsDeleted) {
    testing::InstalledCopyHarness harness;
    std::filesystem::remove_all(harness.copy.rootPath);
    const auto result = harness.remove();
    const std::string expected = InstalledArtifactAccessError::describe(
        InstalledArtifactAccessError::OutsideRegisteredLocation{harness.copy.rootPath, harness.folder.path()});
    // Comparing whole variants checks that the result is the error alternative and that its text
    // matches, in one step.
    EXPECT_EQ(result, (std::variant<ArtifactRemovalReceipt, std::string>(expected)));
    EXPECT_EQ(harness.models->removalOutcome().at(harness.copy.rootPath), expected);
    EXPECT_FALSE(harness.models->removalInFlight());
    EXPECT_EQ(harness.scans, 0);
    EXPECT_TRUE(std::filesystem::exists(harness.folder.path() + "/org"));
}

TEST(InstalledModelsRemoval, CopySwappedForALinkIsNotFollowed) {
    testing::InstalledCopyHarness harness;
    TemporaryFolder elsewhere;
    std::ofstream(elsewhere.path() + "/keep.bin") << "keep";
    std::filesystem::remove_all(harness.copy.rootPath);
    // The link sits at the copy's registered path but leads to a folder outside the location.
    // Following it would delete keep.bin, so the removal has to fail and leave the target as it
    // was.
    std::filesystem::create_directory_symlink(elsewhere.path(), harness.copy.rootPath);
    const auto result = harness.remove();
    EXPECT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path() + "/keep.bin"));
    EXPECT_FALSE(harness.models->removalInFlight());
}

TEST(InstalledModelsRemoval, RefusalsWhileAVerificationOrAnotherRemovalRuns) {
    testing::InstalledCopyHarness harness;
    harness.models->setVerificationTask(std::make_shared<MainTaskHandle>());
    // The path given here is another copy's, so a verification anywhere blocks every removal, and
    // the message names the copy being verified, not the one to be removed.
    harness.models->setVerificationInFlight(std::string("/other/copy"));
    try {
        harness.models->removeCopy(harness.copy);
        ADD_FAILURE() << "removal started during a verification";
    } catch (const InstalledArtifactRemovalError& error) {
        EXPECT_STREQ(error.what(), "removal refused while '/other/copy' is being verified");
    }
    harness.models->setVerificationTask(nullptr);
    harness.models->setRemovalInFlight(std::string("/m/x"));
    try {
        harness.models->removeCopy(harness.copy);
        ADD_FAILURE() << "a second removal started";
    } catch (const InstalledArtifactRemovalError& error) {
        EXPECT_STREQ(error.what(), "removal refused because '/m/x' is already being removed");
    }
    EXPECT_TRUE(harness.models->removalOutcome().empty());
    harness.models->setRemovalInFlight(std::nullopt);
}

TEST(InstalledModelsRemoval, StorageAuthorityRefusal) {
    testing::InstalledCopyHarness harness;
    EXPECT_EQ(harness.models->storageAuthorityRefusal(harness.copy), std::nullopt);
    DiscoveryReport report = harness.models->report();
    // The same copy was accepted two lines earlier; losing the location's storage key is all that
    // turns the answer into a refusal.
    report.locations[0].storageKey.reset();
    harness.models->setReport(report);
    EXPECT_EQ(harness.models->storageAuthorityRefusal(harness.copy),
              "verification refused because no registered storage bookmark owns '" + harness.folder.path() + "'");
}

}  // namespace
}  // namespace corvane
