// The destination picker without a window: the authorised folder's access, the facts about the
// model, the volumes and the chosen folder, the options and the start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "ui/downloads/DestinationPickerModel.hpp"
#include "ui/testing/DownloadPickerFakes.hpp"

namespace corvane {
namespace {

// Exercises the destination picker's model with no widget, through a shared fake application whose
// state stands for the catalog, the volumes, the folder access and the download starter. A test
// sets the fakes, opens a model on them, authorises a folder, then reads the facts, the options or
// whether Start is allowed. Fakes have to be set before the model is opened. With no executors
// given, facts can be read right after the call that changed them; only the test with its own
// workers and main executor drains queues in between. Folder access is followed through a stop
// counter kept per path, which shows who ended an access and how often.
constexpr std::int64_t pickerGiB = 1'073'741'824;
// Equals 8 * pickerGiB. The summary rows show it in decimal units, so 8,589,934,592 bytes appear
// as "8.6 GB".
constexpr std::uint64_t pickerHeadroom = 8'589'934'592;

// The defaults agree with pickerPlan: 3,000,000 payload bytes are its 1 MB and 2 MB files
// together. The file counts add up to 1200 + 3, shown as "1,203". Tests override only the
// repository and the two sizes.
CatalogEntry pickerEntry(std::string repo = "acme/Tiny-Model", std::uint64_t payload = 3'000'000,
                         std::uint64_t metadata = 0) {
    CatalogEntry entry;
    entry.descriptor.id = ModelID{"tiny"};
    entry.descriptor.displayName = "Tiny Model";
    entry.descriptor.source = ModelSource::huggingFaceRepo({std::move(repo), std::string(40, 'a')});
    entry.descriptor.payloadBytes = payload;
    entry.descriptor.metadataBytes = metadata;
    entry.descriptor.payloadFileCount = 1200;
    entry.descriptor.metadataFileCount = 3;
    return entry;
}

// Two payload files of 1 MB and 2 MB under "layers/".
DownloadPlan pickerPlan() {
    // Carries the same model id, repository and 40-character string as pickerEntry, so plan and
    // entry describe one download. Keeping layers/0.bin on disk leaves 2,000,000 of 3,000,000
    // bytes to fetch.
    return DownloadPlan::make(ModelID{"tiny"}, {"acme/Tiny-Model", std::string(40, 'a')},
                              {RepoFile{"layers/0.bin", 1'000'000, FileDigest::sha256("00"), true},
                               RepoFile{"layers/1.bin", 2'000'000, FileDigest::sha256("11"), true}},
                              std::nullopt);
}

// Both byte figures get the same value, so a result does not depend on which of them the verdict
// reads. The amount is signed because cases pass zero and negative figures, and a null internal
// flag means the volume did not say.
FreeSpace pickerSpace(std::int64_t available, std::optional<bool> internal = true, bool removable = false) {
    FreeSpace space;
    space.optimisticBytes = available;
    space.dependableBytes = available;
    space.isInternal = internal;
    space.isRemovable = removable;
    space.volumeName = "Disk";
    return space;
}

// The parent folders are created first because an ofstream does not create them. The stream is a
// temporary, so the file is closed with its full size before the next statement runs.
void pickerWrite(const std::string& path, std::size_t bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
}

// The callbacks handed to the model capture this, so a rig has to stay where it is and outlive any
// start that may still finish. Members are destroyed in reverse order, which releases the picker
// before the fakes and the temporary folder.
struct PickerRig {
    TemporaryFolder root{"corvane-picker-"};
    std::shared_ptr<DownloadPickerApplication> app = std::make_shared<DownloadPickerApplication>();
    std::shared_ptr<DestinationPickerModel> picker;
    int dismissals = 0;
    int starts = 0;

    PickerRig() {
        app->entry = pickerEntry();
        // Gives the temporary folder ample room by default: folders under root take their free
        // space from the "/" entry, and the capacity cases replace this same entry.
        app->storageService->spaces["/"] = pickerSpace(100 * pickerGiB);
    }
    // Builds the model, connects the dismiss callback and only then reports it as shown. The
    // returned reference lives as long as something holds the model; a second call replaces the
    // rig's own reference.
    DestinationPickerModel& open(bool withOnStarted = false, std::optional<std::string> preferred = std::nullopt) {
        DestinationPickerModel::Setup setup;
        setup.model = ModelID{"tiny"};
        setup.preferredStartingDirectory = std::move(preferred);
        // Left unset by default because the two kinds of picker end differently: with onStarted a
        // successful start runs it and does not dismiss, without it the picker dismisses itself.
        if (withOnStarted) setup.onStarted = [this] { ++starts; };
        setup.services = app;
        picker = DestinationPickerModel::make(std::move(setup));
        picker->setDismiss([this] { ++dismissals; });
        picker->shown();
        return *picker;
    }
    // Counts ended accesses for one path. Zero means the access is still held or was handed on, so
    // tests compare with exactly 0 or 1 to catch both a leak and a double end.
    int stops(const std::string& folder) const { return app->storageService->coding->stops[folder]; }
};

// ---- The selection ------------------------------------------------------------------------------

TEST(DownloadDestinationSelection, EndsEachAccessOnceOrHandsItOn) {
    // All scopes share one counter object, so the ends can be compared by path after the selection
    // is gone.
    auto coding = std::make_shared<DownloadPickerCountingCoding>();
    // The test keeps its own references to these two scopes. A count of 1 for them therefore comes
    // from the selection ending the access, not from the last reference going away.
    auto first = std::make_shared<StorageScope>("/a", coding);
    auto second = std::make_shared<StorageScope>("/b", coding);
    {
        // The inner block destroys the selection and the taken destination before the final
        // counts, so an extra end during destruction would show up there.
        DownloadDestinationSelection selection;
        selection.clear();  // empty: nothing to end
        selection.replace({"/a", first});
        // Starts at -1 so that a callback that never ran cannot be mistaken for one that saw zero
        // ends.
        int seenStopsOfFirst = -1;
        // Registered after the first folder is in place, so it reports on the replacement. It
        // reads the counter at the moment of the notification, which is what makes the order of
        // ending and showing observable.
        selection.setOnChange([&] { seenStopsOfFirst = coding->stops["/a"]; });
        selection.replace({"/b", second});
        EXPECT_EQ(seenStopsOfFirst, 1) << "the first access ends before the second folder is visible";
        // The second clear finds nothing left, so the count for "/b" stays at 1.
        selection.clear();
        selection.clear();
        EXPECT_EQ(coding->stops["/b"], 1);
        selection.replace({"/a", first});  // already released: nothing more
        // Taking empties the selection and moves responsibility for the access to the caller.
        auto taken = selection.take();
        ASSERT_TRUE(taken);
        EXPECT_FALSE(selection.destination());
        // The destination names "/b" while its scope belongs to "/c", so the count for "/c" can
        // only come from this scope. The selection gets the only reference, unlike with the first
        // two scopes.
        selection.replace({"/b", std::make_shared<StorageScope>("/c", coding)});
    }
    EXPECT_EQ(coding->stops["/a"], 1);
    EXPECT_EQ(coding->stops["/b"], 1);
    EXPECT_EQ(coding->stops["/c"], 1) << "the last reference of a dropped scope ends its access";
}

// ---- Summary facts ------------------------------------------------------------------------------

TEST(DownloadPickerSummary, RowsByCatalogEntry) {
    // The four values are the expected rows in display order: name, download size, file count,
    // space kept free.
    struct Case {
        const char* name;
        std::optional<CatalogEntry> entry;
        bool runtime;
        std::optional<std::uint64_t> headroomOverride;
        std::vector<std::string> values;
        bool compatibilityCard;
    };
    // Adding 5 metadata bytes to this payload would wrap round to 4 in 64 bits. The expected
    // "18447 PB" is the largest 64-bit value, so the sum has to stop at the maximum instead of
    // showing a tiny download.
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    // With no entry the name falls back to the model id and the count to 0, and no compatibility
    // card appears although the runtime is missing as well. A size of zero reads as not published,
    // not as an empty download.
    const std::vector<Case> cases = {
        {"published and runnable",
         pickerEntry(),
         true,
         std::nullopt,
         {"Tiny Model", "3.00 MB", "1,203", "8.6 GB"},
         false},
        {"no runtime", pickerEntry(), false, std::nullopt, {"Tiny Model", "3.00 MB", "1,203", "8.6 GB"}, true},
        {"no entry", std::nullopt, false, std::nullopt, {"tiny", "not published", "0", "8.6 GB"}, false},
        {"sizes of zero",
         pickerEntry("acme/Tiny-Model", 0, 0),
         true,
         std::nullopt,
         {"Tiny Model", "not published", "1,203", "8.6 GB"},
         false},
        {"overflowing sizes",
         pickerEntry("acme/Tiny-Model", largest, 5),
         true,
         std::nullopt,
         {"Tiny Model", "18447 PB", "1,203", "8.6 GB"},
         false},
        {"headroom override", pickerEntry(), true, 1'500'000'000, {"Tiny Model", "3.00 MB", "1,203", "1.5 GB"}, false},
    };
    for (const auto& c : cases) {
        PickerRig rig;
        // Replaces the entry the rig's constructor set, including with none, and has to happen
        // before the model is opened on the application.
        rig.app->entry = c.entry;
        rig.app->runtime = c.runtime;
        auto& picker = rig.open();
        // Options are replaced as a whole, so the override is put into a copy of the current ones
        // to leave the other settings alone.
        if (c.headroomOverride) {
            auto options = picker.options();
            options.freeSpaceHeadroomOverrideBytes = c.headroomOverride;
            picker.setOptions(options);
        }
        // Read after the override, so the last row shows the headroom now in force: 1,500,000,000
        // becomes "1.5 GB".
        const auto& summary = picker.facts().summary;
        // Stops the test before the rows are indexed if their number is wrong.
        ASSERT_EQ(summary.size(), 4u) << c.name;
        EXPECT_EQ(summary[0].label, "artifact");
        EXPECT_EQ(summary[3].label, "kept free");
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(summary[i].value, c.values[i]) << c.name << " row " << i;
        EXPECT_EQ(summary[1].detail, "declared by index, not yet checked");
        EXPECT_EQ(picker.facts().compatibility.has_value(), c.compatibilityCard) << c.name;
    }
}

// ---- The chosen folder --------------------------------------------------------------------------

TEST(DownloadPickerFolder, PlacesByFolderContents) {
    // prepare fills the real folder on disk before the picker looks at it. chooseModelFolderItself
    // picks the folder already named as the repository instead of its parent.
    struct Case {
        const char* name;
        bool plan;
        std::function<void(const std::string& chosen)> prepare;
        bool chooseModelFolderItself;
        std::string modelFolderDetail;
        bool occupiedCard;
        std::string sizeLabel;
        std::string sizeValue;
        std::optional<std::string> sizeDetail;
        bool startAllowed;
    };
    // The same kept file gives two outcomes. With a plan it counts as progress, 1 MB of 3 MB, and
    // Start stays allowed; without one it makes the folder occupied and Start is refused. An empty
    // folder of the right name is reused even without a plan.
    const std::vector<Case> cases = {
        {"nothing there", false, [](const std::string&) {}, false, "created inside the folder you chose", false,
         "download size", "3.00 MB", std::nullopt, true},
        {"the folder named as the repository", false,
         [](const std::string& chosen) { std::filesystem::create_directories(chosen + "/Tiny-Model"); }, true,
         "already there; this transfer reuses it", false, "download size", "3.00 MB", std::nullopt, true},
        {"part files kept, with a plan", true,
         [](const std::string& chosen) { pickerWrite(chosen + "/Tiny-Model/layers/0.bin", 1'000'000); }, false,
         "already there; this transfer reuses it", false, "still to download", "2.00 MB",
         "1.00 MB of 3.00 MB is already in the folder", true},
        {"files kept, without a plan", false,
         [](const std::string& chosen) { pickerWrite(chosen + "/Tiny-Model/layers/0.bin", 1'000'000); }, false,
         "already there", true, "download size", "3.00 MB", std::nullopt, false},
        {"a plain file at the model path", false,
         [](const std::string& chosen) { pickerWrite(chosen + "/Tiny-Model", 3); }, false, "already there", true,
         "download size", "3.00 MB", std::nullopt, false},
        {"a link at the model path", false,
         [](const std::string& chosen) {
             // The link leads to an empty directory, which would be reusable if the link were
             // followed. The expected occupied card shows that the link itself is what counts.
             std::filesystem::create_directories(chosen + "/elsewhere");
             std::filesystem::create_directory_symlink(chosen + "/elsewhere", chosen + "/Tiny-Model");
         },
         false, "already there", true, "download size", "3.00 MB", std::nullopt, false},
    };
    for (const auto& c : cases) {
        PickerRig rig;
        if (c.plan) rig.app->currentPlan = pickerPlan();
        // A subfolder with a fixed name makes the expected chosen folder name "Models", whatever
        // the temporary root is called.
        const std::string chosen = rig.root.file("Models");
        // The first case prepares nothing, so the chosen folder itself has to be created here.
        std::filesystem::create_directories(chosen);
        c.prepare(chosen);
        auto& picker = rig.open();
        // Choosing ".../Models/Tiny-Model" must give the same layout as choosing ".../Models": the
        // model folder is not nested a second time as "Tiny-Model/Tiny-Model".
        const std::string folder = c.chooseModelFolderItself ? chosen + "/Tiny-Model" : chosen;
        picker.authorize(folder);
        const auto& facts = picker.facts();
        ASSERT_TRUE(facts.layout) << c.name;
        EXPECT_EQ(facts.layout->directory, chosen + "/Tiny-Model") << c.name;
        EXPECT_EQ(facts.layout->parent, chosen) << c.name;
        ASSERT_TRUE(facts.verdict) << c.name;
        const auto& verdict = *facts.verdict;
        // The verdict names the folder the person picked, while the layout above gives the folder
        // that will be written to and its parent. The two differ when the model folder itself was
        // picked.
        EXPECT_EQ(verdict.chosenFolder.value, c.chooseModelFolderItself ? "Tiny-Model" : "Models") << c.name;
        EXPECT_EQ(verdict.chosenFolder.detail, folder) << c.name;
        ASSERT_TRUE(verdict.modelFolder) << c.name;
        EXPECT_EQ(verdict.modelFolder->value, "Tiny-Model");
        EXPECT_EQ(verdict.modelFolder->detail, c.modelFolderDetail) << c.name;
        EXPECT_EQ(verdict.savedTo, "Will be saved to " + chosen + "/Tiny-Model") << c.name;
        // In this table the occupied card and a permitted start exclude each other; the last check
        // of the loop covers the other half.
        EXPECT_EQ(verdict.occupied.has_value(), c.occupiedCard) << c.name;
        EXPECT_EQ(verdict.size.label, c.sizeLabel) << c.name;
        EXPECT_EQ(verdict.size.value, c.sizeValue) << c.name;
        EXPECT_EQ(verdict.size.detail, c.sizeDetail) << c.name;
        EXPECT_EQ(picker.canStart(), c.startAllowed) << c.name;
    }
}

// A model folder can be named only from a repository id of the form owner/name. For anything else
// the verdict still exists, but it carries a card in place of the model folder, and Start is
// refused.
TEST(DownloadPickerFolder, NoFolderNameCardWhenTheRepositoryCannotNameOne) {
    struct Case {
        const char* name;
        std::optional<CatalogEntry> entry;
        bool card;
    };
    // Only the source differs from the ordinary entry, so the missing folder name cannot come from
    // sizes or file counts.
    CatalogEntry local = pickerEntry();
    local.descriptor.source = ModelSource::locallyBuilt("converter");
    // The last case is the counter-check: an ordinary id gives no card. "a/b/c" has one part too
    // many, so no folder name is taken from it.
    const std::vector<Case> cases = {
        {"no catalog entry", std::nullopt, true},
        {"built locally", local, true},
        {"three-part repository id", pickerEntry("a/b/c"), true},
        {"owner and name", pickerEntry(), false},
    };
    for (const auto& c : cases) {
        PickerRig rig;
        rig.app->entry = c.entry;
        auto& picker = rig.open();
        picker.authorize(rig.root.path());
        ASSERT_TRUE(picker.facts().verdict) << c.name;
        EXPECT_EQ(picker.facts().verdict->noFolderName.has_value(), c.card) << c.name;
        if (c.card) {
            EXPECT_FALSE(picker.facts().verdict->modelFolder) << c.name;
            EXPECT_FALSE(picker.canStart()) << c.name;
        }
    }
}

// The plan, not the catalog, says how much a transfer fetches: with a catalog entry declaring
// less than the tree holds, the kept bytes are taken from the plan's total.
TEST(DownloadPickerFolder, RemainingBytesCountAgainstThePlanTotal) {
    PickerRig rig;
    // The declared 1.5 MB would leave 0.50 MB after the kept 1 MB. The expected "2.00 MB" can come
    // only from the plan's 3 MB.
    rig.app->entry = pickerEntry("acme/Tiny-Model", 1'500'000);  // the index under-declares
    rig.app->currentPlan = pickerPlan();                         // the tree holds 3 MB
    // The root itself is authorised below, so the kept file lies in the model folder directly
    // under it.
    pickerWrite(rig.root.file("Tiny-Model/layers/0.bin"), 1'000'000);
    auto& picker = rig.open();
    picker.authorize(rig.root.path());
    const auto& size = picker.facts().verdict->size;
    EXPECT_EQ(size.label, "still to download");
    EXPECT_EQ(size.value, "2.00 MB");
    EXPECT_EQ(size.detail, "1.00 MB of 3.00 MB is already in the folder");
}

// ---- Capacity -----------------------------------------------------------------------------------

TEST(DownloadPickerCapacity, VerdictPlaces) {
    // A null spaceValue or cardHeadline asserts that the item is absent. A null cardMessage only
    // means that the message is not compared for that case.
    struct Case {
        const char* name;
        FreeSpace space;
        std::optional<std::string> spaceValue;
        std::optional<std::string> cardHeadline;
        std::optional<std::string> cardMessage;
        bool start;
    };
    // 3,000,000 + 8,589,934,592 = 8,592,934,592 bytes, the least free space that allows a start.
    // The sum is unsigned and is cast because free space is a signed figure.
    const std::int64_t exact = static_cast<std::int64_t>(3'000'000 + pickerHeadroom);
    FreeSpace readOnly = pickerSpace(100 * pickerGiB);
    readOnly.isReadOnly = true;
    // Left without any byte figures, which is different from zero bytes free: the verdict is
    // unknown, not short.
    FreeSpace silent;
    // The limit is inclusive: the exact amount fits with "0 MB" to spare. One byte less is refused
    // although both figures in the sentence round to "8.6 GB", so the decision rests on bytes and
    // not on the shown text. An unknown internal flag gets the same advice as an internal volume.
    const std::vector<Case> cases = {
        {"exactly the download plus headroom", pickerSpace(exact), "0 MB", std::nullopt, std::nullopt, true},
        {"one byte short, internal", pickerSpace(exact - 1), std::nullopt, "Not enough free space here.",
         "Needs 8.6 GB free here. 8.6 GB is free. Free up space on this computer, or choose a drive.", false},
        {"short, internal flag unknown", pickerSpace(1'000, std::nullopt), std::nullopt, "Not enough free space here.",
         "Needs 8.6 GB free here. <1 MB is free. Free up space on this computer, or choose a drive.", false},
        {"short, external", pickerSpace(0, false), std::nullopt, "Not enough free space here.", std::nullopt, false},
        {"short, removable", pickerSpace(-5, true, true), std::nullopt, "Available space could not be confirmed.",
         std::nullopt, false},
        {"read-only volume", readOnly, std::nullopt, "This folder cannot take the download.",
         "Choose another folder before starting.", false},
        {"no figures", silent, std::nullopt, "Available space could not be confirmed.",
         "Corvane will not start without a safe capacity decision.", false},
    };
    for (const auto& c : cases) {
        PickerRig rig;
        // Replaces the roomy default for "/", which the temporary folder's verdict is taken from.
        rig.app->storageService->spaces["/"] = c.space;
        auto& picker = rig.open();
        picker.authorize(rig.root.path());
        const auto& verdict = *picker.facts().verdict;
        // The value is wrapped in an optional so that one comparison covers both a missing space
        // line and a wrong text.
        EXPECT_EQ(verdict.space ? std::optional(verdict.space->value) : std::nullopt, c.spaceValue) << c.name;
        if (verdict.space) {
            EXPECT_TRUE(verdict.space->positive);
        }
        EXPECT_EQ(verdict.capacity ? std::optional(verdict.capacity->headline) : std::nullopt, c.cardHeadline)
            << c.name;
        // Looks at the message only for cases that name one; each of those cases also expects a
        // capacity card.
        if (c.cardMessage) {
            EXPECT_EQ(verdict.capacity->message, *c.cardMessage) << c.name;
        }
        EXPECT_EQ(picker.canStart(), c.start) << c.name;
    }
}

// Checks the wording functions directly, with no model, so sums and signs that the picker cases do
// not reach can be passed in.
TEST(DownloadPickerCapacity, AdviceAndFreeSpaceSentence) {
    struct Case {
        const char* name;
        std::optional<FreeSpace> space;
        std::string advice;
    };
    // The advice speaks of this computer unless the volume is known to be external or is
    // removable. Removable outweighs internal, and both a missing volume and a missing flag fall
    // back to the computer.
    const std::vector<Case> cases = {
        {"no free space known", std::nullopt, "Free up space on this computer, or choose a drive."},
        {"internal", pickerSpace(1), "Free up space on this computer, or choose a drive."},
        {"internal unknown, fixed", pickerSpace(1, std::nullopt), "Free up space on this computer, or choose a drive."},
        {"internal but removable", pickerSpace(1, true, true), "Free up space on this drive, or choose another one."},
        {"external", pickerSpace(1, false), "Free up space on this drive, or choose another one."},
    };
    for (const auto& c : cases) EXPECT_EQ(DestinationPickerText::freeUpAdvice(c.space), c.advice) << c.name;
    // Adding 1 to this value would wrap to 0 and read as a need of nothing, so the sentence
    // changes to one without a figure.
    const auto largest = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(DestinationPickerText::freeSpaceText(largest, 1, 5'000'000),
              "Needs more than any drive has free here. 5.0 MB is free.");
    // The need is 1 + 2 = 3 bytes, shown as "<1 MB". A negative free figure reads as nothing free
    // and not as a negative size.
    EXPECT_EQ(DestinationPickerText::freeSpaceText(1, 2, -4), "Needs <1 MB free here. Nothing is free.");
}

// ---- Volumes ------------------------------------------------------------------------------------

VolumeDescriptor pickerVolume(std::string mount, std::optional<std::string> refusal = std::nullopt) {
    VolumeDescriptor volume;
    volume.mountPath = std::move(mount);
    // Reads the stored path because the parameter was moved from on the line above.
    volume.name = volume.mountPath;
    volume.space = pickerSpace(100 * pickerGiB);
    volume.writeRefusal = std::move(refusal);
    return volume;
}

// Asks the model directly which listed volume holds a path, with no folder authorised, so the
// matching rule is checked apart from the selection.
TEST(DownloadPickerVolumes, VolumeHoldingAFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> mounts;
        std::string folder;
        std::optional<std::string> expected;
    };
    // The longest mount wins wherever it stands in the list; here it stands between two shorter
    // ones. A trailing slash does not make a mount longer. Matching goes by whole path pieces, so
    // "/srv/Data" does not hold "/srv/Database", and "/srv/Data/./x/../y" is read as
    // "/srv/Data/y".
    const std::vector<Case> cases = {
        {"no volume holds it", {"/media/a"}, "/srv/models", std::nullopt},
        {"nested mounts: longest wins", {"/", "/media/disk", "/media"}, "/media/disk/models", "/media/disk"},
        {"equal length: earlier wins", {"/media/disk", "/media/disk/"}, "/media/disk/x", "/media/disk"},
        {"prefix as text only", {"/", "/srv/Data"}, "/srv/Database/models", "/"},
        {"dot pieces", {"/", "/srv/Data"}, "/srv/Data/./x/../y", "/srv/Data"},
    };
    for (const auto& c : cases) {
        PickerRig rig;
        for (const auto& mount : c.mounts) rig.app->listed.push_back(pickerVolume(mount));
        auto& picker = rig.open();
        const auto found = picker.volumeContaining(c.folder);
        EXPECT_EQ(found ? std::optional(found->mountPath) : std::nullopt, c.expected) << c.name;
    }
}

// A folder reached through a link that points onto another volume belongs to that volume.
TEST(DownloadPickerVolumes, LinkedFolderBelongsToTheVolumeItLeadsTo) {
    PickerRig rig;
    const std::string home = rig.root.file("home");
    const std::string disk = rig.root.file("disk");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(disk + "/models");
    // By its text the chosen path lies under home; only following this link leads to the disk
    // folder.
    std::filesystem::create_directory_symlink(disk + "/models", home + "/models");
    // The temporary root may itself be reached through a link, so the mount paths below are built
    // from its resolved form. Otherwise they might not match the folder's resolved path.
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(rig.root.path().c_str(), resolved), nullptr);
    const std::string real = resolved;
    // The root and the home volume are listed as well, so a match on the unresolved text would
    // pick home instead of failing to find anything.
    rig.app->listed = {pickerVolume("/"), pickerVolume(real + "/home"), pickerVolume(real + "/disk")};
    auto& picker = rig.open();
    picker.authorize(home + "/models");
    ASSERT_TRUE(picker.selected());
    EXPECT_EQ(picker.selected()->mountPath, real + "/disk");
}

// Opening with a preferred folder may select a read-only volume, but pressing such a volume does
// not. The rows then carry what the download needs and the verdict for each volume.
TEST(DownloadPickerVolumes, SelectionRowsAndPreferredFolder) {
    PickerRig rig;
    rig.app->listed = {pickerVolume("/"), pickerVolume("/media/ro", "the volume is mounted read-only.")};
    auto& picker = rig.open(false, "/media/ro/models");
    // Opening the picker asks for the volume list once.
    EXPECT_EQ(rig.app->volumeRefreshes, 1);
    ASSERT_TRUE(picker.selected()) << "the preferred folder's volume is selected even when it refuses writes";
    EXPECT_EQ(picker.selected()->mountPath, "/media/ro");
    // Moving to the writable volume first makes the refused press below visible: the selection has
    // to stay at "/".
    picker.pressVolume(rig.app->listed[0]);
    EXPECT_EQ(picker.selected()->mountPath, "/");
    picker.pressVolume(rig.app->listed[1]);
    EXPECT_EQ(picker.selected()->mountPath, "/") << "a volume refusing writes cannot be pressed";
    const auto& rows = picker.facts().volumes;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].headroomBytes, pickerHeadroom);
    // Payload and metadata bytes together, here 3,000,000 + 0. The headroom is kept as a separate
    // figure and is not added in.
    EXPECT_EQ(rows[0].requiredBytes, 3'000'000u);
    EXPECT_TRUE(rows[0].verdict.isFit());
    // get_if yields null for any other kind of verdict, so the check that follows stops the test
    // before the error is read.
    const auto* refused = std::get_if<SpaceVerdict::Refused>(&rows[1].verdict.value);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->error,
              DownloadError(DownloadError::DestinationNotWritable{"/media/ro", "the volume is mounted read-only."}));
}

// ---- Options ------------------------------------------------------------------------------------

TEST(DownloadPickerOptions, Steppers) {
    // from is set through the options before a single step is taken; to is the chunk size expected
    // after it.
    struct Case {
        const char* name;
        std::uint64_t from;
        bool doubling;
        std::uint64_t to;
    };
    const std::uint64_t mib = 1'048'576;
    // Steps stay between 1 MiB and 1 GiB. Doubling 768 MiB would give 1536 MiB and is held at 1024
    // MiB; halving 1 MiB changes nothing.
    const std::vector<Case> cases = {
        {"halve at 1 MiB stays", mib, false, mib},
        {"halve at 2 MiB reaches 1 MiB", 2 * mib, false, mib},
        {"halve from 64 MiB", 64 * mib, false, 32 * mib},
        {"double from 64 MiB", 64 * mib, true, 128 * mib},
        {"double at 1 GiB stays", 1024 * mib, true, 1024 * mib},
        {"double at 768 MiB stops at 1 GiB", 768 * mib, true, 1024 * mib},
    };
    for (const auto& c : cases) {
        PickerRig rig;
        auto& picker = rig.open();
        auto options = picker.options();
        options.chunkBytes = c.from;
        picker.setOptions(options);
        c.doubling ? picker.doubleChunkSize() : picker.halveChunkSize();
        EXPECT_EQ(picker.options().chunkBytes, c.to) << c.name;
    }
    // The number of concurrent files is held to 1 through 16 by its setter: 0 becomes 1 and 17
    // becomes 16.
    PickerRig rig;
    auto& picker = rig.open();
    picker.setMaximumConcurrentFiles(0);
    EXPECT_EQ(picker.options().maximumConcurrentFiles, 1);
    picker.setMaximumConcurrentFiles(17);
    EXPECT_EQ(picker.options().maximumConcurrentFiles, 16);
}

TEST(DownloadPickerOptions, ProblemLineRefusesStart) {
    PickerRig rig;
    auto& picker = rig.open();
    picker.authorize(rig.root.path());
    // Establishes that everything else permits a start, so the refusal at the end can come only
    // from the chunk size.
    EXPECT_FALSE(picker.optionsProblem());
    EXPECT_TRUE(picker.canStart());
    auto options = picker.options();
    // One and a half MiB: 1.5 * 1,048,576 = 1,572,864. setOptions keeps such a value and the model
    // reports the problem, whereas the steppers hold their results within range.
    options.chunkBytes = 1'572'864;
    picker.setOptions(options);
    EXPECT_EQ(picker.optionsProblem(), "chunkBytes is 1572864; allowed: a whole number of MiB");
    EXPECT_FALSE(picker.canStart());
}

// ---- Folder choice and start --------------------------------------------------------------------

TEST(DownloadPickerStart, AuthorisationFailureKeepsThePreviousFolder) {
    PickerRig rig;
    auto& picker = rig.open();
    EXPECT_EQ(picker.chooseFolderLabel(), "Choose destination folder…");
    picker.authorize(rig.root.path());
    EXPECT_EQ(picker.chooseFolderLabel(), "Choose a different folder…");
    // Makes the next authorisation fail. The earlier folder must stay selected with its access
    // still open, so a failed choice costs nothing.
    rig.app->storageService->scopeFailure = "no access to that folder";
    picker.authorize("/elsewhere");
    EXPECT_EQ(picker.pickError(), "no access to that folder");
    ASSERT_TRUE(picker.selection().destination());
    EXPECT_EQ(picker.selection().destination()->directory, rig.root.path());
    EXPECT_EQ(rig.stops(rig.root.path()), 0);
    rig.app->storageService->scopeFailure.reset();
    // A successful choice clears the error and ends the replaced folder's access, once.
    picker.authorize("/second");
    EXPECT_FALSE(picker.pickError());
    EXPECT_EQ(rig.stops(rig.root.path()), 1);
    // Closing twice must end the current access only once.
    picker.closed();
    picker.closed();
    EXPECT_EQ(rig.stops("/second"), 1);
}

TEST(DownloadPickerStart, Outcomes) {
    // started is set only for cases with a controller, where the starter's completion is called
    // with it. scopeStops counts how often the chosen folder's access has ended once the picker is
    // closed: 0 after a successful start, because the download then holds it, and 1 after a
    // failure.
    struct Case {
        const char* name;
        bool controller;
        std::optional<std::string> blocker;
        std::optional<bool> started;
        std::optional<std::string> operationError;
        bool withOnStarted;
        std::optional<std::string> pickError;
        int onStartedRuns;
        int dismissals;
        int scopeStops;
    };
    // The controller's own sentence comes before the general failure text. With no controller the
    // blocker is shown if there is one, otherwise the text about the catalog entry.
    const std::vector<Case> cases = {
        {"started, presented with onStarted", true, std::nullopt, true, std::nullopt, true, std::nullopt, 1, 0, 0},
        {"started, dismissing itself", true, std::nullopt, true, std::nullopt, false, std::nullopt, 0, 1, 0},
        {"refused with the controller's sentence", true, std::nullopt, false, "the folder could not be created", true,
         "the folder could not be created", 0, 0, 1},
        {"refused without a sentence", true, std::nullopt, false, std::nullopt, true,
         std::string(DestinationPickerModel::startFailedText), 0, 0, 1},
        {"no controller, with a blocker", false, "A transfer of this model exists already.", std::nullopt, std::nullopt,
         true, "A transfer of this model exists already.", 0, 0, 1},
        {"no controller, no entry", false, std::nullopt, std::nullopt, std::nullopt, true,
         std::string(DestinationPickerModel::noCatalogEntryText), 0, 0, 1},
    };
    for (const auto& c : cases) {
        PickerRig rig;
        rig.app->hasController = c.controller;
        rig.app->blocker = c.blocker;
        rig.app->starter->error = c.operationError;
        auto& picker = rig.open(c.withOnStarted);
        const std::string folder = rig.root.path();
        picker.authorize(folder);
        // Set to false so that the check on the recorded call proves the picker's own options
        // reach the starter.
        picker.setVerifyAfterEachFile(false);
        ASSERT_TRUE(picker.startEnabled()) << c.name;
        picker.startPressed();
        EXPECT_FALSE(picker.selection().destination()) << c.name << ": the destination leaves at the press";
        // With a controller the start stays pending until the fake is told to finish. Without one
        // the failure is already settled when startPressed returns.
        if (c.controller) {
            EXPECT_TRUE(picker.isStarting()) << c.name;
            EXPECT_FALSE(picker.startEnabled()) << c.name;
            EXPECT_FALSE(picker.cancelEnabled()) << c.name;
            ASSERT_EQ(rig.app->starter->calls.size(), 1u) << c.name;
            EXPECT_EQ(rig.app->starter->calls[0].folder, folder);
            EXPECT_FALSE(rig.app->starter->calls[0].options.verifyAfterEachFile);
            // 64 MiB, or 64 * 1,048,576 bytes: the chunk size used when nobody changes it.
            EXPECT_EQ(rig.app->starter->calls[0].options.chunkBytes, 67'108'864u);
            picker.startPressed();  // a second press while starting does nothing
            EXPECT_EQ(rig.app->starter->calls.size(), 1u) << c.name;
            rig.app->starter->finish(*c.started);
        }
        EXPECT_FALSE(picker.isStarting()) << c.name;
        EXPECT_EQ(picker.pickError(), c.pickError) << c.name;
        EXPECT_EQ(rig.starts, c.onStartedRuns) << c.name;
        EXPECT_EQ(rig.dismissals, c.dismissals) << c.name;
        // The destination left the selection at the press, so closing has no access of its own to
        // end and the count shows only what the start did.
        picker.closed();
        EXPECT_EQ(rig.stops(folder), c.scopeStops) << c.name << ": closing after the press ends nothing more";
    }
}

// The start goes on when the sheet's own reference is gone; it finishes its writes on the model it holds.
TEST(DownloadPickerStart, OutlivesTheSheet) {
    PickerRig rig;
    auto& picker = rig.open(true);
    picker.authorize(rig.root.path());
    picker.startPressed();
    // A weak reference watches the model's lifetime without prolonging it.
    std::weak_ptr<DestinationPickerModel> weak = rig.picker;
    rig.picker.reset();
    EXPECT_FALSE(weak.expired()) << "the running start holds the picker";
    rig.app->starter->finish(true);
    EXPECT_EQ(rig.starts, 1);
    // The recorded call still holds the completion, and through it the model. It has to go before
    // the model can be seen to expire.
    rig.app->starter->calls.clear();
    EXPECT_TRUE(weak.expired());
}

// ---- Facts away from the window -----------------------------------------------------------------

TEST(DownloadPickerFacts, WorkedOutOnTheWorkersAndStartWaitsForThem) {
    ManualMainExecutor main;
    // A second hand-driven queue plays the workers. Draining the two separately shows the two
    // steps, computing and then delivering the result.
    auto workers = std::make_shared<ManualMainExecutor>();
    // Supplies only the fakes and the folder. The model is built by hand below because the rig's
    // open sets no executors.
    PickerRig rig;
    DestinationPickerModel::Setup setup;
    setup.model = ModelID{"tiny"};
    setup.services = rig.app;
    setup.workers = workers;
    // Passed as a plain pointer, so the executor has to outlive the model; it is declared before
    // it for that reason.
    setup.main = &main;
    auto picker = DestinationPickerModel::make(std::move(setup));
    picker->shown();
    picker->authorize(rig.root.path());
    // Showing and authorising both ask for facts, yet until the workers run no free-space question
    // may have been put.
    EXPECT_EQ(rig.app->storageService->freeSpaceQuestions, 0) << "no volume is asked on the window's thread";
    EXPECT_TRUE(picker->factsPending());
    EXPECT_FALSE(picker->canStart());
    workers->drain();
    EXPECT_TRUE(picker->factsPending()) << "results land on the main executor";
    main.drain();
    EXPECT_FALSE(picker->factsPending());
    ASSERT_TRUE(picker->facts().verdict) << "only the latest computation's result is kept";
    EXPECT_TRUE(picker->canStart());

    // A computation that ends after the sheet closed changes nothing.
    picker->refreshFacts();
    // Closes with the refreshed computation still queued. Draining both queues lets it run to its
    // end, but its result is dropped: the facts stay pending and Start stays refused.
    picker->closed();
    workers->drain();
    main.drain();
    EXPECT_TRUE(picker->factsPending());
    EXPECT_FALSE(picker->canStart());
}

// A volume that never answers (a dead network mount) leaves its row and the chosen folder unknown,
// and is not asked again while its first question still waits.
TEST(DownloadPickerFacts, SilentVolumeIsUnknownAndAskedOnce) {
    PickerRig rig;
    rig.app->listed = {pickerVolume("/net/dead")};
    rig.app->storageService->hang("/net/dead");
    // Calls the computation directly with hand-made inputs, so each round runs exactly once and no
    // model or executor is involved.
    auto inputs = std::make_shared<DestinationPickerInputs>();
    inputs->model = ModelID{"tiny"};
    inputs->entry = pickerEntry();
    inputs->volumes = rig.app->listed;
    inputs->destination = "/net/dead/models";
    // Made with zero milliseconds so that the test does not sit through a real wait. The sentences
    // below still say 2 seconds, so their figure does not come from this value.
    auto questions = VolumeQuestions::make(std::chrono::milliseconds(0));
    // Both rounds share the questions object. The second round runs while the first question is
    // still open and has to report the same unknown verdicts.
    for (int round = 0; round < 2; ++round) {
        const auto facts =
            computeDestinationPickerFacts(inputs, rig.app->storageService, rig.app->indexVerdict(), questions);
        ASSERT_EQ(facts.volumes.size(), 1u);
        EXPECT_EQ(facts.volumes[0].verdict,
                  SpaceVerdict{SpaceVerdict::Unknown{"/net/dead did not answer within 2 seconds."}});
        EXPECT_EQ(facts.capacityVerdict,
                  SpaceVerdict{SpaceVerdict::Unknown{"/net/dead/models did not answer within 2 seconds."}});
        ASSERT_TRUE(facts.verdict);
        EXPECT_FALSE(facts.verdict->noFolderName) << "a silent folder is not one without a name";
        ASSERT_TRUE(facts.verdict->capacity);
        EXPECT_EQ(facts.verdict->capacity->headline, "Available space could not be confirmed.");
        EXPECT_TRUE(questions->isWaitingOn("/net/dead"));
    }
    // Lets the hung question finish while the fakes and the questions object still exist.
    rig.app->storageService->answerHungVolumes();
}

}  // namespace
}  // namespace corvane
