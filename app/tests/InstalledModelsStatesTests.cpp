/*
 * Checks the value side of the installed-copy registry: where a copy lies below its location, how
 * errors and outcomes read and compare, and which changes reach observers. Most of it works on
 * plain path strings with no folder behind them; the notification test alone uses the harness.
 * Equality matters beyond the tests of it, because setting a state equal to the present one must
 * stay silent.
 */
#include <gtest/gtest.h>

#include "app/testing/InstalledCopyHarness.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {
namespace {

using testing::InstalledCopyHarness;

// Fills in the identity and the paths but leaves bytesOnDisk unset, which is what makes the size
// read 'not measured' until a test assigns one.
DiscoveredArtifact installedStatesCopy(std::string root, std::string location) {
    DiscoveredArtifact copy;
    copy.rootPath = std::move(root);
    copy.locationPath = std::move(location);
    copy.model = ModelID{"test-model"};
    copy.displayName = "Test Model";
    return copy;
}

TEST(InstalledModelsPlacement, ComponentsBelowTheLocationAfterStandardising) {
    // An empty list and an absent one mean different things: empty says that the copy is the
    // location itself, absent says that it lies outside and must be refused. Paths are
    // standardised first, so '/Volumes/Models/x/../a' gives just 'a'. The comparison goes by whole
    // components: '/Volumes/ModelsOld/a' begins with the text '/Volumes/Models' but is a sibling,
    // not a child.
    const struct {
        const char* name;
        std::string location;
        std::string root;
        std::optional<std::vector<std::string>> expected;  // absent: outside
    } cases[] = {
        {"the copy is the location", "/Volumes/Models", "/Volumes/Models", std::vector<std::string>{}},
        {"a trailing slash on the location", "/Volumes/Models/", "/Volumes/Models/a/b",
         std::vector<std::string>{"a", "b"}},
        {"dot-dot inside the copy path", "/Volumes/Models", "/Volumes/Models/x/../a", std::vector<std::string>{"a"}},
        {"a dot inside the copy path", "/Volumes/Models", "/Volumes/Models/./a", std::vector<std::string>{"a"}},
        {"a sibling folder sharing the prefix", "/Volumes/Models", "/Volumes/ModelsOld/a", std::nullopt},
        {"a shallower copy", "/Volumes/Models", "/Volumes", std::nullopt},
        {"dot-dot climbing out", "/Volumes/Models", "/Volumes/Models/../Other/a", std::nullopt},
    };
    for (const auto& c : cases) {
        LocationScan location;
        location.rootPath = c.location;
        const DiscoveredArtifact copy = installedStatesCopy(c.root, c.location);
        try {
            const auto components = InstalledModels::relativeComponents(copy, location);
            // This guards the dereference on the next line. When it fails it ends the whole test,
            // so later cases are not tried.
            ASSERT_TRUE(c.expected) << c.name << ": accepted";
            EXPECT_EQ(components, *c.expected) << c.name;
        } catch (const InstalledArtifactAccessError& error) {
            EXPECT_FALSE(c.expected) << c.name << ": " << error.what();
            // The error carries both paths as they were given, not standardised, so a message
            // shows '/Volumes/Models/../Other/a' and not '/Volumes/Other/a'.
            EXPECT_EQ(error, InstalledArtifactAccessError(
                                 InstalledArtifactAccessError::OutsideRegisteredLocation{c.root, c.location}))
                << c.name;
        }
    }
    LocationScan models;
    models.rootPath = "/Volumes/Models";
    try {
        InstalledModels::relativeComponents(installedStatesCopy("/Volumes", "/Volumes/Models"), models);
        ADD_FAILURE() << "a shallower copy was placed";
    } catch (const InstalledArtifactAccessError& error) {
        EXPECT_STREQ(error.what(),
                     "verification refused because '/Volumes' is outside its registered storage location "
                     "'/Volumes/Models'");
    }
}

TEST(InstalledModelsStates, ErrorTextsAndEquality) {
    using Access = InstalledArtifactAccessError;
    using Removal = InstalledArtifactRemovalError;
    EXPECT_STREQ(Access(Access::NotInCurrentScan{"/m/a"}).what(),
                 "verification refused because '/m/a' is no longer in the current storage scan");
    EXPECT_STREQ(Access(Access::LocationUnavailable{"/m"}).what(),
                 "verification refused because the registered storage location '/m' is unavailable");
    EXPECT_STREQ(Removal(Removal::VerificationInProgress{"/m/a"}).what(),
                 "removal refused while '/m/a' is being verified");
    EXPECT_STREQ(Removal(Removal::RemovalInProgress{"/m/a"}).what(),
                 "removal refused because '/m/a' is already being removed");

    // Two errors are equal when they are the same case and all their fields agree. The pairs below
    // vary one thing at a time: the path, the case with an unchanged path, and then each of the
    // two fields of OutsideRegisteredLocation.
    EXPECT_EQ(Access(Access::NotInCurrentScan{"/m/a"}), Access(Access::NotInCurrentScan{"/m/a"}));
    EXPECT_NE(Access(Access::NotInCurrentScan{"/m/a"}), Access(Access::NotInCurrentScan{"/m/b"}));
    EXPECT_NE(Access(Access::NotInCurrentScan{"/m/a"}), Access(Access::VerificationEvidenceUnavailable{"/m/a"}));
    EXPECT_NE(Access(Access::LocationUnavailable{"/m"}), Access(Access::MissingStorageAuthority{"/m"}));
    EXPECT_EQ(Access(Access::OutsideRegisteredLocation{"/x/a", "/m"}),
              Access(Access::OutsideRegisteredLocation{"/x/a", "/m"}));
    EXPECT_NE(Access(Access::OutsideRegisteredLocation{"/x/a", "/m"}),
              Access(Access::OutsideRegisteredLocation{"/x/a", "/n"}));
    EXPECT_NE(Access(Access::OutsideRegisteredLocation{"/x/a", "/m"}),
              Access(Access::OutsideRegisteredLocation{"/x/b", "/m"}));
    EXPECT_EQ(Removal(Removal::RemovalInProgress{"/m/a"}), Removal(Removal::RemovalInProgress{"/m/a"}));
    EXPECT_NE(Removal(Removal::RemovalInProgress{"/m/a"}), Removal(Removal::VerificationInProgress{"/m/a"}));

    using Outcome = InstalledModels::AddOutcome;
    EXPECT_EQ(Outcome{Outcome::Added{"/m"}}, Outcome{Outcome::Added{"/m"}});
    // The same path under another outcome is a different outcome, so moving from added to already
    // registered counts as a change.
    EXPECT_NE(Outcome{Outcome::Added{"/m"}}, Outcome{Outcome::AlreadyRegistered{"/m"}});
    EXPECT_NE(Outcome{Outcome::Failed{"/m"}}, Outcome{Outcome::Failed{"/n"}});
    EXPECT_EQ(Outcome{Outcome::Cancelled{}}, Outcome{Outcome::Cancelled{}});

    using Paused = InstalledModels::PausedVerification;
    const std::string reason(InstalledModels::pausedVerificationReason);
    const DiscoveredArtifact copy = installedStatesCopy("/m/a", "/m");
    const Paused spot{copy, ArtifactVerificationRequest::spotCheck(100), reason};
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    EXPECT_EQ(spot, (Paused{copy, ArtifactVerificationRequest::spotCheck(100), reason}));
    EXPECT_NE(spot, (Paused{copy, ArtifactVerificationRequest::spotCheck(200), reason}));
    EXPECT_NE(spot, (Paused{copy, ArtifactVerificationRequest::full(), reason}));
    EXPECT_NE(spot, (Paused{copy, ArtifactVerificationRequest::spotCheck(100), "another reason"}));
    DiscoveredArtifact measured = copy;
    measured.bytesOnDisk = 1;
    // The copy is compared with its details, not by path alone, so a newly measured size is enough
    // to make a paused verification differ.
    EXPECT_NE(spot, (Paused{measured, ArtifactVerificationRequest::spotCheck(100), reason}));
    EXPECT_EQ(reason, "Paused where it stopped; open Corvane to continue from there.");
}

TEST(InstalledModelsStates, VerificationDetailLines) {
    DiscoveredArtifact copy = installedStatesCopy("/m/a", "/m");
    // A full check states the size it will read, and an unknown size is spelled out instead of
    // shown as zero.
    EXPECT_EQ(InstalledModels::verificationDetail(ArtifactVerificationRequest::full(), copy), "Digesting not measured");
    EXPECT_EQ(InstalledModels::verificationDetail(ArtifactVerificationRequest::spotCheck(0), copy),
              "Digesting a sample of the largest files");
    copy.bytesOnDisk = 1'500'000'000;
    EXPECT_EQ(InstalledModels::verificationDetail(ArtifactVerificationRequest::full(), copy),
              "Digesting " + CVFormat::bytes(1'500'000'000));
    // A spot check names no size, even when the copy has been measured and the request carries a
    // limit.
    EXPECT_EQ(InstalledModels::verificationDetail(ArtifactVerificationRequest::spotCheck(1'000), copy),
              "Digesting a sample of the largest files");
}

TEST(InstalledModelsStates, EqualOutcomesAndPausesNotifyNobody) {
    InstalledCopyHarness harness;
    auto& models = *harness.models;
    using Outcome = InstalledModels::AddOutcome;
    // Both states are set before the observer is added, so these first changes are not counted.
    models.setLastAddOutcome(Outcome{Outcome::Added{"/m"}});
    models.setPausedVerification(InstalledModels::PausedVerification{
        harness.copy, ArtifactVerificationRequest::full(), std::string(InstalledModels::pausedVerificationReason)});
    int told = 0;
    const auto key = models.observation().addObserver([&] { ++told; });
    // These are newly built values equal to the ones already held. Silence here shows that the
    // setters compare contents and do not notify on every call.
    models.setLastAddOutcome(Outcome{Outcome::Added{"/m"}});
    models.setPausedVerification(InstalledModels::PausedVerification{
        harness.copy, ArtifactVerificationRequest::full(), std::string(InstalledModels::pausedVerificationReason)});
    EXPECT_EQ(told, 0);
    models.setLastAddOutcome(Outcome{Outcome::AlreadyRegistered{"/m"}});
    models.setPausedVerification(std::nullopt);
    // Two real changes give two calls, one for each setter; clearing the pause counts as a change
    // too.
    EXPECT_EQ(told, 2);
    // The observer refers to the local counter, which is destroyed before the harness because it
    // was declared later. Removing it ensures that no late notification touches a dead variable.
    models.observation().removeObserver(key);
}

}  // namespace
}  // namespace corvane
