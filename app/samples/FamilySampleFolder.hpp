// Which family's generated chat checkpoint a folder holds, read from the "model_type" of its
// "config.json", and the sample-model record that makes the folder's artifact a local copy the
// application verifies and runs: Kimi K3 (k3-tiny-generate --artifact plain: the artifact in
// "artifact", given its tokenizer files and index.json), DeepSeek V4 (v4-tiny-generate --artifact:
// the published artifact in "artifact"), DeepSeek V4.1 (v41-tiny-generate: the folder is the
// artifact) and Qwen4 (qwen4-tiny-generate --format container: the folder is the container).
#pragma once

#include <optional>
#include <string>

#include "app/sample/SampleModelFolder.hpp"

namespace corvane {

struct GeneratedSampleLayout {
    ModelID model;
    // The family's name in messages ("Kimi K3", "DeepSeek V4", ...).
    std::string familyName;
    // The artifact's folder below the checkpoint's ("" for the folder itself).
    std::string artifact;
    // The document that makes the artifact one the storage scan recognises ("index.json", or a
    // container's "manifest.json"), relative to the artifact.
    std::string identityDocument;
};

// The layout of the family the folder's config.json names; none when the folder has no readable
// config.json naming one of the four families.
std::optional<GeneratedSampleLayout> generatedSampleLayout(const std::string& folder);

// Writes the folder's sample-model files: for K3 writeSampleModelFiles; for the other families the
// record of the artifact's files (the generated artifact already carries its tokenizer and identity
// document) under the source repository its identity document names. Throws SampleModelError naming
// the family it found and the file that is missing, FileError for a failed read or write.
SampleModelRecord writeFamilySampleModelFiles(const std::string& folder);

}  // namespace corvane
