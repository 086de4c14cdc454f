// Test support: the files of a writable generated artifact copy rewritten to name the source of the
// release it is republished as, so that a runner opening the copy finds one source identity.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::runtimetesting {

// Replaces the JSON file at `path` by `edit` of its document; returns the new text.
std::string rewriteJSONFile(const std::filesystem::path& path, const std::function<void(nlohmann::json&)>& edit);

// Every unit manifest and index.json (with its tokenizer and configuration entries) in `folder` name
// `repository`, and `revision` when given.
void nameSourceInArtifactFiles(const std::filesystem::path& folder, const std::string& repository,
                               const std::optional<std::string>& revision = std::nullopt);

}  // namespace corvane::runtimetesting
