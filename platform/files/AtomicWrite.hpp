// Durable whole-file replacement: the new content is written to a temporary file in the same folder,
// flushed, renamed over the target and the folder flushed, so a crash leaves the old or the new file.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace corvane {

// Replaces or creates `path` with `data` and permission bits `mode`. Throws FileError; on failure
// the target is untouched and the temporary file removed.
void writeFileAtomically(const std::string& path, std::span<const std::byte> data, mode_t mode = 0644);
void writeFileAtomically(const std::string& path, std::string_view text, mode_t mode = 0644);

// Flushes a folder's entries (creations, renames, removals) to stable storage. Throws FileError.
void syncFolder(const std::string& folder);

// The folder that holds `path` ("." for a bare name).
std::string parentFolder(const std::string& path);

}  // namespace corvane
