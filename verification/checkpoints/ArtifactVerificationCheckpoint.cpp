/*
 * Converts a verification checkpoint to and from JSON text and decides whether one fits a request.
 * jsonText writes the same key names that decode reads, so the two have to change together. decode
 * turns a failed read into an empty result, and matches then compares what was read with the key
 * of the pass that wants to resume.
 */
#include "verification/checkpoints/ArtifactVerificationCheckpoint.hpp"

#include <exception>

#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"
#include "verification/paths/CanonicalRootPath.hpp"

namespace corvane {

std::string_view rawValue(ArtifactVerificationRequestKind kind) noexcept {
    return kind == ArtifactVerificationRequestKind::full ? "full" : "spotCheck";
}

// Case-sensitive inverse of rawValue: "full" gives a kind, "Full" gives nothing, and decode then
// refuses the whole checkpoint.
std::optional<ArtifactVerificationRequestKind> requestKindFromRawValue(std::string_view text) noexcept {
    if (text == "full") return ArtifactVerificationRequestKind::full;
    if (text == "spotCheck") return ArtifactVerificationRequestKind::spotCheck;
    return std::nullopt;
}

bool ArtifactVerificationCheckpoint::matches(const ArtifactVerificationCheckpointKey& key) const {
    // Both roots are made canonical here, so key and checkpoint may spell the same folder
    // differently. decode takes any integer as schemaVersion, so this test is what turns away
    // version 2.
    return schemaVersion == 1 && canonicalRootPath(rootPath) == canonicalRootPath(key.rootPath) && model == key.model &&
           repository.repoID == key.repository.repoID && repository.revision == key.repository.revision &&
           treeIdentity == key.treeIdentity && selectedPlanIdentity == key.selectedPlanIdentity &&
           requestKind == key.requestKind;
}

std::string ArtifactVerificationCheckpoint::jsonText() const {
    nlohmann::json json{{"schemaVersion", schemaVersion},
                        {"rootPath", rootPath},
                        {"model", model},
                        {"repository", repository},
                        {"treeIdentity", treeIdentity},
                        {"selectedPlanIdentity", selectedPlanIdentity},
                        {"requestKind", std::string(rawValue(requestKind))},
                        {"persistentVolume", persistentVolume},
                        {"root", root},
                        {"updatedAt", iso8601Text(updatedAt, DatePrecision::seconds)},
                        {"files", files}};
    // Qualified because the member function of the same name would otherwise hide the free
    // function.
    return corvane::jsonText(json, JSONTextStyle{.pretty = false, .escapeSlashes = false});
}

std::optional<ArtifactVerificationCheckpoint> ArtifactVerificationCheckpoint::decode(std::string_view text) noexcept {
    // The function is noexcept, so an exception from the reader or a nested decode would end the
    // program if it left this block.
    try {
        const StrictReader reader = StrictReader::parse(text);
        ArtifactVerificationCheckpoint checkpoint;
        checkpoint.schemaVersion = reader.int64("schemaVersion");
        checkpoint.rootPath = reader.string("rootPath");
        checkpoint.model = ModelID::decode(reader.member("model"));
        checkpoint.repository = HuggingFaceRepoRef::decode(reader.member("repository"));
        checkpoint.treeIdentity = reader.string("treeIdentity");
        checkpoint.selectedPlanIdentity = reader.string("selectedPlanIdentity");
        const auto kind = requestKindFromRawValue(reader.string("requestKind"));
        // An unknown kind arrives as an empty optional, not as an exception, so it needs its own
        // exit.
        if (!kind) return std::nullopt;
        checkpoint.requestKind = *kind;
        checkpoint.persistentVolume = ArtifactPersistentVolumeIdentity::decode(reader.member("persistentVolume"));
        checkpoint.root = ArtifactFilesystemIdentity::decode(reader.member("root"));
        checkpoint.updatedAt = readWholeSecondDate(reader.member("updatedAt"));
        // File order is kept. One element that throws discards the whole checkpoint, not just that
        // file.
        for (const StrictReader& element : reader.member("files").elements()) {
            checkpoint.files.push_back(ArtifactVerifiedFile::decode(element));
        }
        return checkpoint;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane
