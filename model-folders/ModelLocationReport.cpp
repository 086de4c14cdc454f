/*
 * Answers whether a described model folder is complete and turns the report into text lines or
 * JSON and back. Completeness and the missing list are worked out from the file rows on each call,
 * so they cannot drift from the rows and are not written to JSON. Optional fields are left out of
 * the JSON when unset, and a missing key or a null both read back as unset. The layout travels as
 * text, so the two layout name functions must change together.
 */
#include "model-folders/ModelLocationReport.hpp"

#include "storage/core/ByteSize.hpp"

#include <stdexcept>

namespace corvane {
namespace {

std::string formatVolumeFigure(std::int64_t bytes) {
    // A negative figure becomes 0 before the cast; otherwise -1 would turn into
    // 18446744073709551615.
    return formatByteCount(bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes));
}

}  // namespace

std::string rawValue(ArtifactLayoutKind kind) {
    switch (kind) {
        case ArtifactLayoutKind::tinyContainerSet:
            return "tinyContainerSet";
        case ArtifactLayoutKind::fullArtifactBundle:
            return "fullArtifactBundle";
        case ArtifactLayoutKind::unrecognized:
            return "unrecognized";
    }
    // Reached only by a value outside the named enumerators, for instance one made by a cast.
    return "unrecognized";
}

ArtifactLayoutKind artifactLayoutKindFromRaw(const std::string& raw) {
    if (raw == "tinyContainerSet") return ArtifactLayoutKind::tinyContainerSet;
    if (raw == "fullArtifactBundle") return ArtifactLayoutKind::fullArtifactBundle;
    if (raw == "unrecognized") return ArtifactLayoutKind::unrecognized;
    throw std::invalid_argument("'" + raw + "' is not an artifact layout kind");
}

bool ModelLocationReport::isComplete() const {
    // An empty file list counts as incomplete; without this test the loop below would find nothing
    // missing and return true.
    if (!layout || *layout == ArtifactLayoutKind::unrecognized || files.empty()) return false;
    for (const auto& file : files)
        if (!file.exists) return false;
    return true;
}

// Keeps the order of the file rows and any repeats, so an absent path listed twice appears twice.
std::vector<std::string> ModelLocationReport::missingFiles() const {
    std::vector<std::string> missing;
    for (const auto& file : files)
        if (!file.exists) missing.push_back(file.relativePath);
    return missing;
}

std::optional<std::int64_t> ModelLocationReport::availableBytes() const { return storage.volumeAvailableBytes; }

std::vector<std::string> ModelLocationReport::renderText() const {
    std::vector<std::string> lines;
    lines.push_back("path: " + directoryPath);
    if (storage.volumeName) {
        std::string line = "volume: " + *storage.volumeName;
        if (storage.filesystemType) line += " (" + *storage.filesystemType + ")";
        // An unknown removable flag prints nothing, the same as false. A full line reads "volume:
        // Data (apfs), removable".
        if (storage.volumeIsRemovable.value_or(false)) line += ", removable";
        lines.push_back(line);
    }
    if (!storage.volumeAvailableBytes) {
        lines.push_back("free: unavailable");
    } else {
        std::string line = "free: " + formatVolumeFigure(*storage.volumeAvailableBytes);
        // The total is shown only beside a known free figure; without one the line is just "free:
        // unavailable".
        if (storage.volumeTotalBytes) line += " of " + formatVolumeFigure(*storage.volumeTotalBytes);
        lines.push_back(line);
    }
    if (!layout) {
        lines.push_back("artifact: none (no manifest.json here)");
    } else if (*layout == ArtifactLayoutKind::unrecognized) {
        lines.push_back("artifact: manifest.json present but not understood");
    } else {
        // The count covers all rows, present or missing.
        lines.push_back("artifact: " + rawValue(*layout) + ", " + std::to_string(files.size()) + " files named");
        lines.push_back("on disk: " + formatByteCount(presentBytes));
        if (isComplete()) {
            lines.push_back("status: complete");
        } else {
            const auto missing = missingFiles();
            std::string line = "status: " + std::to_string(missing.size()) + " file(s) missing";
            // A known layout with no file rows is incomplete yet has nothing missing, so its line
            // stops at "status: 0 file(s) missing".
            if (!missing.empty()) {
                line += " \u2014 ";
                // At most three names are listed: with a, b, c, d and e missing, the count is 5
                // and the names read "a, b, c, …". Exactly three missing files get no ellipsis.
                for (std::size_t i = 0; i < missing.size() && i < 3; ++i) {
                    if (i) line += ", ";
                    line += missing[i];
                }
                if (missing.size() > 3) line += ", \u2026";
            }
            lines.push_back(line);
        }
        if (builderReportsComplete)
            lines.push_back(std::string("builder flag: complete=") + (*builderReportsComplete ? "true" : "false"));
    }
    // Comes last for every layout, so a recognized manifest can carry a note too.
    if (manifestProblem) lines.push_back("note: " + *manifestProblem);
    return lines;
}

void to_json(nlohmann::json& json, const ArtifactFileStatus& status) {
    json = nlohmann::json::object();
    json["relativePath"] = status.relativePath;
    json["exists"] = status.exists;
    if (status.sizeBytes) json["sizeBytes"] = *status.sizeBytes;
}

void from_json(const nlohmann::json& json, ArtifactFileStatus& status) {
    // Required keys go through at(), which throws when the key is absent, and get() throws on a
    // wrong type.
    status.relativePath = json.at("relativePath").get<std::string>();
    status.exists = json.at("exists").get<bool>();
    auto size = json.find("sizeBytes");
    // The reset matters when the target already holds a size from earlier use.
    if (size == json.end() || size->is_null())
        status.sizeBytes.reset();
    else
        status.sizeBytes = size->get<std::uint64_t>();
}

void to_json(nlohmann::json& json, const ModelLocationReport& report) {
    json = nlohmann::json::object();
    json["directoryPath"] = report.directoryPath;
    if (report.layout) json["layout"] = rawValue(*report.layout);
    if (report.manifestProblem) json["manifestProblem"] = *report.manifestProblem;
    json["files"] = report.files;
    json["presentBytes"] = report.presentBytes;
    if (report.builderReportsComplete) json["builderReportsComplete"] = *report.builderReportsComplete;
    json["storage"] = report.storage;
}

// Fields are assigned one by one, so an exception partway leaves the report partly overwritten.
void from_json(const nlohmann::json& json, ModelLocationReport& report) {
    report.directoryPath = json.at("directoryPath").get<std::string>();
    auto layout = json.find("layout");
    if (layout == json.end() || layout->is_null())
        report.layout.reset();
    else
        report.layout = artifactLayoutKindFromRaw(layout->get<std::string>());
    auto problem = json.find("manifestProblem");
    if (problem == json.end() || problem->is_null())
        report.manifestProblem.reset();
    else
        report.manifestProblem = problem->get<std::string>();
    report.files = json.at("files").get<std::vector<ArtifactFileStatus>>();
    report.presentBytes = json.at("presentBytes").get<std::uint64_t>();
    auto complete = json.find("builderReportsComplete");
    if (complete == json.end() || complete->is_null())
        report.builderReportsComplete.reset();
    else
        report.builderReportsComplete = complete->get<bool>();
    report.storage = json.at("storage").get<StorageInfo>();
}

}  // namespace corvane
