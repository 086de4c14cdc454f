/*
 * Turns the scan of a storage location into one sentence that explains why it lists no model, or
 * into the list of its folders that hold a sample record. Both answers begin with listsNoModel and
 * then walk candidateFolders, so they look at the disk again instead of relying on the scan alone.
 * The reason goes from the specific to the general: the first folder that folderReason can
 * explain, then the first artifact of the scan, then a general sentence. The report version
 * applies the same steps to one location after another.
 */
#include "app/installed/UnrecognizedLocations.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/sample/SampleModel.hpp"
#include "app/samples/FamilySampleFolder.hpp"
#include "platform/files/EntryKind.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// What one folder holds that the scan cannot list: a sample model, or a generated checkpoint
// without its record.
std::optional<std::string> folderReason(const fs::path& folder) {
    // The record is looked at before the generated layout. Once it is found, both outcomes of the
    // try return, so a folder with a record is never described as a checkpoint without one.
    const fs::path record = folder / sampleModelRecordFileName;
    if (!notARegularFileReason(record.string())) {
        try {
            const SampleModel sample = SampleModel::open(folder.string());
            // A sample of a model no other sample serves is taken on by the launch and lists its
            // copy; one that stays unlisted is a second sample of a model.
            const std::string name = sample.descriptor().displayName;
            return folder.string() + " holds a " + name + " sample model, but another " + name +
                   " sample already runs in this launch: Corvane runs one sample of each model.";
        } catch (const std::exception& error) {
            // A record that cannot be opened becomes the reason itself, so one broken sample does
            // not end the reasons of the other locations.
            return std::string("The sample model cannot be read: ") + error.what() + ".";
        }
    }
    if (const std::optional<GeneratedSampleLayout> layout = generatedSampleLayout(folder.string())) {
        return folder.string() + " holds a generated " + layout->familyName +
               " checkpoint without its sample record (" + std::string(sampleModelRecordFileName) +
               "): prepare it with sample-model " + folder.string() + ".";
    }
    return std::nullopt;
}

// A mounted location that lists no recognised copy.
bool listsNoModel(const LocationScan& scan) {
    // none_of is true for an empty list, so a mounted location without any artifact counts here
    // too, while a single recognised copy among several is enough to make this false.
    return scan.isMounted && std::none_of(scan.artifacts.begin(), scan.artifacts.end(),
                                          [](const DiscoveredArtifact& copy) { return copy.isRecognized(); });
}

// The location's folder, then the folders directly inside it (not through links), in name order.
std::vector<fs::path> candidateFolders(const fs::path& root) {
    // The root stays in front and is not sorted among its children, so a finding about the
    // location itself wins over one about a folder inside it.
    std::vector<fs::path> folders{root};
    std::error_code error;
    std::vector<fs::path> children;
    // The error_code forms do not throw on a file system error: a root that cannot be opened
    // yields just itself, and a failing step ends the walk with the children found so far.
    for (auto entry = fs::directory_iterator(root, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        // is_directory follows links, so a link to a folder passes it and needs the second test to
        // be left out.
        if (entry->is_directory(error) && !entry->is_symlink(error)) children.push_back(entry->path());
    }
    // Directory iteration has no fixed order. As the caller stops at the first reason, sorting
    // keeps the sentence the same from scan to scan.
    std::sort(children.begin(), children.end());
    folders.insert(folders.end(), children.begin(), children.end());
    return folders;
}

}  // namespace

std::vector<std::string> sampleModelFolders(const LocationScan& scan) {
    std::vector<std::string> folders;
    if (!listsNoModel(scan)) return folders;
    for (const fs::path& folder : candidateFolders(scan.rootPath)) {
        // The record only has to be there; it is not opened, so a folder whose record folderReason
        // would call unreadable is listed as well.
        if (!notARegularFileReason((folder / sampleModelRecordFileName).string())) folders.push_back(folder.string());
    }
    return folders;
}

std::optional<std::string> unrecognizedLocationReason(const LocationScan& scan) {
    if (!listsNoModel(scan)) return std::nullopt;
    for (const fs::path& folder : candidateFolders(scan.rootPath)) {
        if (auto reason = folderReason(folder)) return reason;
    }
    if (!scan.artifacts.empty()) {
        // Only the first artifact is described, even when the location holds several. An empty
        // repository list and an empty first repoID lead to the same wording.
        const DiscoveredArtifact& copy = scan.artifacts.front();
        const std::string repository =
            copy.index.repositories.empty() ? std::string() : copy.index.repositories.front().repoID;
        return copy.rootPath + " is a model folder, but " +
               (repository.empty() ? std::string("its identity names no source repository")
                                   : "the repository it names, " + repository + ", is no model Corvane lists") +
               ".";
    }
    return std::string(
        "No model found: Corvane looks for a model's index.json, or a container's manifest.json, in "
        "this folder and two levels below it.");
}

std::map<std::string, std::string> unrecognizedLocationReasons(const DiscoveryReport& report) {
    std::map<std::string, std::string> reasons;
    for (const LocationScan& scan : report.locations) {
        // emplace keeps the first reason when two scans share a rootPath.
        if (auto reason = unrecognizedLocationReason(scan)) reasons.emplace(scan.rootPath, std::move(*reason));
    }
    return reasons;
}

}  // namespace corvane
