/*
 * Chooses a parent folder, lets mkdtemp fill in a unique suffix, and keeps the resulting path for
 * the recursive removal in the destructor.
 */
#include "platform/files/TemporaryFolder.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/files/FileError.hpp"

namespace corvane {

TemporaryFolder::TemporaryFolder(const std::string& prefix, std::string parent) {
    if (parent.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; used as it is, it would put the folder directly under
        // "/".
        parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    // mkdtemp writes the final name into its argument, so it gets a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw FileError::fromErrno("mkdtemp", pattern, errno);
    path_.assign(buffer.data());
}

TemporaryFolder::~TemporaryFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace corvane
