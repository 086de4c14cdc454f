/*
 * Edits the JSON files of an artifact copy in place, so that its manifests and index name one
 * source. Both functions change the folder they are given, so it must be a private copy.
 */
#include "run-control/testing/RepublishedArtifactFiles.hpp"

#include "platform/files/AtomicWrite.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane::runtimetesting {

namespace fs = std::filesystem;

std::string rewriteJSONFile(const fs::path& path, const std::function<void(nlohmann::json&)>& edit) {
    auto document = parseBoundedJSON<nlohmann::json>(readWholeFile(path.string(), testFileCap));
    // Parsing, editing and dumping come before the removal, so an exception in any of them leaves
    // the old file in place.
    edit(document);
    const std::string text = document.dump();
    fs::remove(path);
    writeFileAtomically(path.string(), std::string_view(text));
    return text;
}

void nameSourceInArtifactFiles(const fs::path& folder, const std::string& repository,
                               const std::optional<std::string>& revision) {
    const auto name = [&](nlohmann::json& entry) {
        entry["source_repo"] = repository;
        // Without a revision, an entry keeps the one it has.
        if (revision) entry["source_revision"] = *revision;
    };
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path manifest = entry.path() / "manifest.json";
        // Looks only at direct subfolders of `folder`, and skips those without a manifest.
        if (entry.is_directory() && fs::exists(manifest)) rewriteJSONFile(manifest, name);
    }
    rewriteJSONFile(folder / "index.json", [&](nlohmann::json& index) {
        name(index);
        name(index["tokenizer"]);
        name(index["configuration"]);
    });
}

}  // namespace corvane::runtimetesting
