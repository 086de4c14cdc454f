// A file that is written beside its target and renamed over it only when complete: until
// commit() the target keeps its previous content (or stays absent), and an abandoned
// replacement removes its temporary file. For files too large to build in memory first.
#pragma once

#include <string>

namespace corvane::containers {

class ReplacementFile {
public:
    // Creates the temporary file in the target's folder with permission bits 0644. Throws
    // StorageCoreError (posix, "open", the target path).
    explicit ReplacementFile(std::string target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The temporary file's descriptor, open for reading and writing.
    int descriptor() const { return descriptor_; }
    const std::string& target() const { return target_; }

    // Flushes the file, closes it, renames it over the target and flushes the folder.
    // Throws StorageCoreError (posix: "fsync", "close", "rename") naming the target path.
    void commit();

private:
    std::string target_;
    std::string temporaryPath_;
    int descriptor_ = -1;
    bool committed_ = false;
};

}  // namespace corvane::containers
