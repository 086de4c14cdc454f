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
    const fs::path record = folder / sampleModelRecordFileName;
    if (!notARegularFileReason(record.string())) {
        try {
            const SampleModel sample = SampleModel::open(folder.string());
            return folder.string() + " holds a " + sample.descriptor().displayName +
                   " sample model, which this launch does not run: open it with corvane -CorvaneSampleModel " +
                   folder.string() + ".";
        } catch (const std::exception& error) {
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

}  // namespace

std::optional<std::string> unrecognizedLocationReason(const LocationScan& scan) {
    if (!scan.isMounted) return std::nullopt;
    if (std::any_of(scan.artifacts.begin(), scan.artifacts.end(),
                    [](const DiscoveredArtifact& copy) { return copy.isRecognized(); })) {
        return std::nullopt;
    }
    const fs::path root(scan.rootPath);
    if (auto reason = folderReason(root)) return reason;
    std::error_code error;
    std::vector<fs::path> children;
    for (auto entry = fs::directory_iterator(root, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        if (entry->is_directory(error) && !entry->is_symlink(error)) children.push_back(entry->path());
    }
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children) {
        if (auto reason = folderReason(child)) return reason;
    }
    if (!scan.artifacts.empty()) {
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
        if (auto reason = unrecognizedLocationReason(scan)) reasons.emplace(scan.rootPath, std::move(*reason));
    }
    return reasons;
}

}  // namespace corvane
