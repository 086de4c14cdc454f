/*
 * Sorts what a transfer left behind into one of six situations and words those situations for the
 * pages. KeptFilesSummary::make picks the situation from the kept files and the destination path,
 * and the ModelRow functions turn the result into a sentence, a file position or a reconnect hint.
 * The fitness note is separate: it joins a platform verdict with the last time per token.
 * Everything here works on its arguments alone and keeps no state, and an absent optional means
 * that there is nothing to show.
 */
#include "ui/model-page/KeptFilesSummary.hpp"
#include "ui/model-page/ModelPageSections.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "display-text/CVFormat.hpp"
#include "platform/text/NumberText.hpp"

namespace corvane {
namespace {

// Adds two byte counts and stops at the maximum instead of wrapping. With left at the maximum
// minus 5 and right at 10, plain unsigned addition would give 4; this returns the maximum.
std::uint64_t saturatingSum(std::uint64_t left, std::uint64_t right) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(left, right, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// Returns only the suffix to append to "file": nothing for 1, "s" for every other count, 0
// included.
std::string pluralKeptFilesSummary(std::int64_t count) { return count == 1 ? "" : "s"; }

}  // namespace

KeptFilesSummary KeptFilesSummary::make(const std::optional<KeptFiles>& keptFiles,
                                        const std::optional<std::string>& destinationPath) {
    // Without kept files the path decides: a known destination means the result is still awaited,
    // no destination means that the transfer wrote nowhere.
    if (!keptFiles) {
        if (destinationPath) return {Checking{}};
        return {NeverReachedDrive{}};
    }
    const auto& destination = keptFiles->destination.value;
    // The destination is judged before the counts, since counts say nothing useful about a drive
    // that is absent or a folder that cannot be read.
    if (const auto* unmounted = std::get_if<KeptFiles::Destination::VolumeNotMounted>(&destination))
        return {DriveNotConnected{unmounted->volume}};
    if (const auto* unreadable = std::get_if<KeptFiles::Destination::Unreadable>(&destination))
        return {FolderUnreadable{unreadable->reason}};
    if (std::holds_alternative<KeptFiles::Destination::Missing>(destination)) return {NothingLeft{}};
    // An existing folder without files reads the same as a missing one. It also means that Kept
    // made here has at least one file, complete or partial.
    if (keptFiles->completeFileCount == 0 && keptFiles->partialFileCount == 0) return {NothingLeft{}};
    return {Kept{keptFiles->completeFileCount, keptFiles->partialFileCount,
                 saturatingSum(keptFiles->completeBytes, keptFiles->partialBytes)}};
}

std::string ModelRow::transferStateText(const KeptFilesSummary& summary) {
    // std::visit needs an overload for each alternative, so a situation added to the variant does
    // not compile until it has a sentence here.
    struct Visitor {
        std::string operator()(const KeptFilesSummary::DriveNotConnected&) const {
            return "The drive this transfer used is not connected.";
        }
        std::string operator()(const KeptFilesSummary::FolderUnreadable&) const {
            return "The folder this transfer used could not be read.";
        }
        std::string operator()(const KeptFilesSummary::Checking&) const {
            return "Checking what this transfer left on the drive\u2026";
        }
        std::string operator()(const KeptFilesSummary::NeverReachedDrive&) const {
            return "This transfer never reached a drive.";
        }
        std::string operator()(const KeptFilesSummary::NothingLeft&) const {
            return "Nothing from this transfer is on the drive any more.";
        }
        std::string operator()(const KeptFilesSummary::Kept& kept) const {
            // The byte figure covers complete and partial files together, in either form of the
            // sentence.
            const std::string bytes = CVFormat::bytes(kept.bytes);
            // With 0 complete and 2 partial files the text starts "2 partial files kept on disk";
            // with 3 complete and 1 partial it starts "3 files kept on disk" and ends ", 1
            // partial."
            if (kept.completeFiles == 0)
                return CVFormat::countFormatter(kept.partialFiles) + " partial file" +
                       pluralKeptFilesSummary(kept.partialFiles) + " kept on disk (" + bytes + ").";
            std::string text = CVFormat::countFormatter(kept.completeFiles) + " file" +
                               pluralKeptFilesSummary(kept.completeFiles) + " kept on disk (" + bytes + ")";
            if (kept.partialFiles > 0) return text + ", " + CVFormat::countFormatter(kept.partialFiles) + " partial.";
            return text + ".";
        }
    };
    return std::visit(Visitor{}, summary.value);
}

std::optional<std::string> ModelRow::filePositionText(const KeptFilesSummary& summary,
                                                      const std::optional<ProgressSnapshot>& progress) {
    const auto* kept = summary.kept();
    // The position is given only when the snapshot and the files on disk agree; a snapshot at 5
    // files against 4 kept ones yields nothing rather than a doubtful number.
    if (!kept || !progress || progress->filesTotal <= 0 || progress->filesDone != kept->completeFiles)
        return std::nullopt;
    // Names the file to work on next, capped at the total: 3 of 8 complete gives "file 4 of 8",
    // while 8 of 8 stays "file 8 of 8" instead of reaching 9.
    const std::int64_t next =
        kept->completeFiles >= progress->filesTotal ? progress->filesTotal : kept->completeFiles + 1;
    return "file " + std::to_string(next) + " of " + std::to_string(progress->filesTotal);
}

std::optional<std::string> ModelRow::reconnectText(const KeptFilesSummary& summary) {
    if (const auto* drive = std::get_if<KeptFilesSummary::DriveNotConnected>(&summary.value)) {
        // Without a volume name there is no drive to ask for, so the hint is left out.
        if (drive->volume.empty()) return std::nullopt;
        return "Reconnect " + drive->volume + " to continue this transfer.";
    }
    if (const auto* folder = std::get_if<KeptFilesSummary::FolderUnreadable>(&summary.value)) return folder->reason;
    return std::nullopt;
}

std::string ModelRow::tokenTimeText(double seconds) {
    // Below a second as the model page's "Last run" writes it, so the two never read apart.
    if (std::isfinite(seconds) && seconds > 0 && seconds < 1)
        return ModelDetailPageSections::perTokenSecondsText(seconds) + " s";
    // Besides times of a second or more, this also receives zero, negative and non-finite values.
    return CVFormat::clockDuration(seconds);
}

// Collects up to two phrases and joins them with a comma, for example "Runs with limits, last run
// ...". A runnable model with no usable time yields nothing.
std::optional<std::string> ModelRow::fitnessText(PlatformFitness::Verdict verdict,
                                                 std::optional<double> secondsPerToken) {
    std::vector<std::string> phrases;
    switch (verdict) {
        case PlatformFitness::Verdict::runnable:
            break;
        case PlatformFitness::Verdict::runnableWithCaveats:
            phrases.emplace_back("Runs with limits");
            break;
        case PlatformFitness::Verdict::refused:
            phrases.emplace_back("Won't run on this device");
            break;
        case PlatformFitness::Verdict::noRunner:
            // Returns at once, so a measured time is ignored when there is no runner.
            return std::string("Container only");
    }
    if (secondsPerToken && std::isfinite(*secondsPerToken) && *secondsPerToken > 0) {
        const std::string time = tokenTimeText(*secondsPerToken);
        // A time that formats as the missing marker is dropped. "Last" is capitalised only when it
        // opens the note.
        if (time != CVFormat::missing)
            phrases.push_back(std::string(phrases.empty() ? "Last" : "last") + " run " + time + "/token");
    }
    if (phrases.empty()) return std::nullopt;
    std::string text = phrases.front();
    for (std::size_t index = 1; index < phrases.size(); ++index) text += ", " + phrases[index];
    return text;
}

}  // namespace corvane
