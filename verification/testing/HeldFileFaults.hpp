// Test support: what can happen to a verified weight file while a run holds it open or between two
// runs (swapped by a same-size file renamed over it, truncated, deleted, made unreadable, replaced
// by an unreadable file), applied to files of a copied artifact, and the words a refusal of one
// gives. Tests run as root, which reads a mode-000 file anyway: "unreadable" is then still refused
// for the mode change, and a replacement is another inode whatever its mode.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::testing_support {

struct HeldFileFault {
    std::string name;
    std::function<void(const std::filesystem::path& file)> apply;
};

inline std::ostream& operator<<(std::ostream& out, const HeldFileFault& fault) { return out << fault.name; }

// A file of the same size with every byte inverted and `mode`, renamed over `file`.
inline void renameSameSizeOver(const std::filesystem::path& file, std::filesystem::perms mode) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (char& byte : bytes) byte = static_cast<char>(~static_cast<unsigned char>(byte));
    const std::filesystem::path replacement = file.string() + ".swap";
    std::ofstream(replacement, std::ios::binary) << bytes;
    std::filesystem::permissions(replacement, mode);
    std::filesystem::rename(replacement, file);
}

inline const std::vector<HeldFileFault>& heldFileFaults() {
    namespace fs = std::filesystem;
    static const std::vector<HeldFileFault> faults = {
        {"swapped", [](const fs::path& f) { renameSameSizeOver(f, fs::perms::owner_read | fs::perms::owner_write); }},
        {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
        {"deleted", [](const fs::path& f) { fs::remove(f); }},
        {"unreadable", [](const fs::path& f) { fs::permissions(f, fs::perms::none); }},
        {"replacedByAnUnreadableFile", [](const fs::path& f) { renameSameSizeOver(f, fs::perms::none); }},
    };
    return faults;
}

// Whether `message` refuses one of `files` (repository paths): the runtime authority's words for a
// file that is not the verified one, or a read that found it shorter.
inline bool refusesOneOf(const std::string& message, const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        if (message.find("'" + file + "' changed while its verification evidence was being checked") !=
            std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether `message` names one of `files` (repository paths), as every refusal of a file does.
inline bool namesOneOf(const std::string& message, const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        if (message.find("'" + file + "'") != std::string::npos) return true;
    }
    return false;
}

}  // namespace corvane::testing_support
