// The K3 chat tests' view of a working folder: the scratch folders ("k3-...") runs left in it.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace corvane::k3chattest {

inline std::set<std::string> scratchFoldersIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("k3-")) names.insert(name);
    }
    return names;
}

}  // namespace corvane::k3chattest
