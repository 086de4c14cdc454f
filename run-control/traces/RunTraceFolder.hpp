// The trace folder as an open descriptor: its trace names (entries ending ".ndjson") listed once,
// modification times read and entries removed relative to it, never following a symbolic link,
// the folder itself included.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/DateText.hpp"

namespace corvane {

class RunTraceFolder {
public:
    // None when the folder cannot be opened or listed, and when `path` itself is a symbolic link
    // or lies on another mount than its parent.
    static std::optional<RunTraceFolder> open(const std::string& path);
    ~RunTraceFolder();
    RunTraceFolder(RunTraceFolder&& other) noexcept;
    RunTraceFolder& operator=(RunTraceFolder&&) = delete;
    RunTraceFolder(const RunTraceFolder&) = delete;
    RunTraceFolder& operator=(const RunTraceFolder&) = delete;

    int descriptor() const noexcept { return descriptor_; }
    const std::string& path() const noexcept { return path_; }
    // The names ending ".ndjson", in listing order.
    const std::vector<std::string>& traceNames() const noexcept { return traceNames_; }

    // The entry's own modification time (a link's, not its target's); none when it cannot be read.
    std::optional<SystemTime> modificationTime(const std::string& name) const;
    // Removes the entry (a link itself, never its target); failures are ignored.
    void remove(const std::string& name) const;

private:
    RunTraceFolder(std::string path, int descriptor, std::vector<std::string> names);

    std::string path_;
    int descriptor_ = -1;
    std::vector<std::string> traceNames_;
};

bool isTraceName(const std::string& name);

}  // namespace corvane
