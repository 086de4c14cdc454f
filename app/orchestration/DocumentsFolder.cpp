/*
 * Picks the folder a run works in. documentsFolder locates and reads the user-dirs file,
 * documentsFolderFromUserDirs parses its text, and the home folder serves when either gives
 * nothing.
 */
#include "app/orchestration/DocumentsFolder.hpp"

#include "platform/files/WholeFile.hpp"

namespace corvane {

namespace {

constexpr FileReadCap userDirsCap{"user-dirs file", 64 * 1024};

// A trailing carriage return goes too, so a line ended by CRLF still shows its closing quote as
// the last character.
std::string_view documentsTrimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> documentsFolderFromUserDirs(std::string_view text, const std::string& home) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    std::optional<std::string> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = documentsTrimmed(text.substr(0, end));
        // Advances before the `continue`s below, so a skipped line is still consumed and the loop
        // ends.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        // The length test comes first: a lone quote is both front and back, and `size() - 2` would
        // wrap around.
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        const std::string_view value = line.substr(1, line.size() - 2);
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            // "$HOME" is five characters: with home "/home/u", "$HOME/Docs" gives "/home/u/Docs".
            // A later usable line replaces an earlier one.
            found = home + std::string(value.substr(5));
        } else if (value.starts_with('/')) {
            found = std::string(value);
        }
    }
    return found;
}

std::string documentsFolder(const EnvironmentLookup& environment) {
    const std::optional<std::string> home = environment("HOME");
    std::optional<std::string> config = environment("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset.
    if (!config || config->empty() || config->front() != '/') {
        if (home) config = *home + "/.config";
    }
    if (config && home) {
        try {
            const std::string text = readWholeFile(*config + "/user-dirs.dirs", userDirsCap, FinalLink::follow);
            if (auto folder = documentsFolderFromUserDirs(text, *home)) return *folder;
        } catch (const std::exception&) {
            // No user-dirs file: the home folder serves.
        }
    }
    return home && !home->empty() ? *home : std::string("/");
}

}  // namespace corvane
