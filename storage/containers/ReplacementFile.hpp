// The platform's atomic replacement (a file written beside its target and renamed over it only when
// complete) reporting failures as the storage core's posix errors naming the target.
#pragma once

#include <optional>
#include <string>

#include "platform/files/AtomicWrite.hpp"

namespace corvane::containers {

class ReplacementFile {
public:
    // Creates the temporary file in the target's folder with permission bits 0644. Throws
    // StorageCoreError (posix, "open", the target path).
    explicit ReplacementFile(std::string target);
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The temporary file's descriptor, open for reading and writing.
    int descriptor() const { return replacement_->descriptor(); }
    const std::string& target() const { return target_; }

    // Flushes the file, closes it, renames it over the target and flushes the folder.
    // Throws StorageCoreError (posix: "fsync", "close", "rename") naming the target path.
    void commit();

private:
    std::string target_;
    std::optional<AtomicReplacement> replacement_;
};

}  // namespace corvane::containers
