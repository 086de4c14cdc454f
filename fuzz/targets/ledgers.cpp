// The user defaults document ("defaults.json") and the ledgers kept in it: storage bookmarks,
// verification records and volume assessments, each stored record read back through its ledger.
#include "fuzz/support/FuzzSupport.hpp"
#include "platform/defaults/FileUserDefaults.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/verification-ledger/ArtifactVerificationLedger.hpp"

using namespace corvane;

namespace {

// substr clamps the count to the text's length, so a text shorter than the prefix compares unequal
// instead of throwing. An empty prefix matches every text.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const fuzz::ScratchFolder folder;
    FileUserDefaultsOptions options;
    // The input has to be on disk before the defaults object is built, since the options pass it a
    // path and not the text.
    options.path = folder.write("defaults.json", fuzz::asText(data, size));
    options.debounce = std::chrono::hours(1);
    // Drops both arguments, so whatever the defaults object hands to this writer reaches no file.
    options.writer = [](const std::string&, std::string_view) {};
    fuzz::refusalsAllowed([&] {
        const auto defaults = std::make_shared<FileUserDefaults>(options);
        const std::string bookmarkPrefix = UserDefaultsBookmarkLedger::applicationPrefix;
        const std::string verifiedPrefix = UserDefaultsVerificationLedger::applicationPrefix;
        const std::string assessmentPrefix = UserDefaultsAssessmentLedger::applicationPrefix;
        const UserDefaultsBookmarkLedger bookmarks(defaults, bookmarkPrefix);
        UserDefaultsVerificationLedger verified(defaults, verifiedPrefix, {},
                                                [](const ArtifactVerificationEvidence&, const std::string&) {});
        const UserDefaultsAssessmentLedger assessments(defaults, assessmentPrefix);
        // This outer scope covers allKeys itself: if listing the keys is refused, the loop over
        // the raw keys below still runs. The inner scope does the same for one bad bookmark among
        // several.
        fuzz::refusalsAllowed([&] {
            for (const auto& key : bookmarks.allKeys()) {
                fuzz::refusalsAllowed([&] { (void)bookmarks.bookmark(key); });
            }
        });
        // Picks the ledger by the raw key's prefix, so a stored bookmark is read here even when
        // allKeys refused or left it out.
        for (const auto& key : defaults->keys()) {
            if (startsWith(key, bookmarkPrefix)) {
                // The ledgers take the name without their prefix: with a prefix of 4 characters, a
                // key of 10 leaves the last 6. A key equal to the prefix gives an empty name,
                // which is read as well.
                const StorageKey storageKey{key.substr(bookmarkPrefix.size())};
                fuzz::refusalsAllowed([&] { (void)bookmarks.bookmark(storageKey); });
                fuzz::refusalsAllowed([&] { (void)bookmarks.damage(storageKey); });
            } else if (startsWith(key, verifiedPrefix)) {
                const std::string root = key.substr(verifiedPrefix.size());
                fuzz::refusalsAllowed([&] { (void)verified.storedRecord(root); });
                fuzz::refusalsAllowed([&] { (void)verified.carryForwardCandidate(root); });
            } else if (startsWith(key, assessmentPrefix)) {
                fuzz::refusalsAllowed([&] { (void)assessments.latestReport(key.substr(assessmentPrefix.size())); });
            }
        }
    });
    return 0;
}
