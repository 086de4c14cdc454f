// What a unit's manifest keeps of the checkpoint the unit was made from, and the form of its
// digests, alike in every family's unit bundle: the source repository and revision, both non-empty
// and equal to the artifact index's where the index gives them; a SHA-256 as 64 characters of 0-9
// and a-f. Each family throws its own error with the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The first rule the manifest's source breaks, as its refusal text: "manifest source repository
// and revision must be non-empty", "source repository '<repository>' does not match the artifact
// index", "source revision '<revision>' does not match the artifact index"; absent when it keeps
// them all.
std::optional<std::string> unitSourceRefusal(const std::string& repository, const std::string& revision,
                                             const std::optional<std::string>& indexRepository,
                                             const std::optional<std::string>& indexRevision);

// Exactly 64 characters of 0-9 and a-f.
bool isCanonicalSHA256(std::string_view text);

}  // namespace corvane
