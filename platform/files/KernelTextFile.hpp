// A kernel text file (/proc, /sys, cgroup controls) kept open and read again from its start on each
// reading, so that a value sampled often costs one read rather than a path walk, an open and a close.
#pragma once

#include <optional>
#include <string>

namespace corvane {

class KernelTextFile {
public:
    // Not open: every reading is absent.
    KernelTextFile() = default;
    // Opens `path` for reading; not open when it cannot be opened.
    explicit KernelTextFile(std::string path);
    KernelTextFile(KernelTextFile&& other) noexcept;
    KernelTextFile& operator=(KernelTextFile&& other) noexcept;
    KernelTextFile(const KernelTextFile&) = delete;
    KernelTextFile& operator=(const KernelTextFile&) = delete;
    ~KernelTextFile();

    bool isOpen() const noexcept { return fd_ >= 0; }

    // The file's whole text as it is now; absent when it is not open, the read fails, or the file
    // has been removed or replaced since it was opened (its open copy is no longer linked).
    std::optional<std::string> read() const;
    // As read(), but a file that was open and fails is opened again from its path once (a file put
    // back in place, or replaced); one that could never be opened is not looked for again.
    std::optional<std::string> readReopening();

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace corvane
