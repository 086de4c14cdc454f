// A folder made with mkdtemp that is removed with its content when the object goes away.
#pragma once

#include <string>

namespace corvane {

class TemporaryFolder {
public:
    // Creates "<parent>/<prefix>XXXXXX"; the parent defaults to $TMPDIR or /tmp. Throws FileError.
    explicit TemporaryFolder(const std::string& prefix = "corvane-", std::string parent = {});
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    // "<folder>/<name>"
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace corvane
