/*
 * Checks how the user's documents folder is found: first the parsing of the user-dirs text alone,
 * then the whole lookup with its fallbacks through a temporary home folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/orchestration/DocumentsFolder.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// One user-dirs text and the folder it yields; no value means that the text names no usable
// documents folder.
struct DocumentsFolderCase {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
};

class DocumentsFolderLines : public ::testing::TestWithParam<DocumentsFolderCase> {};

TEST_P(DocumentsFolderLines, ReadTheDocumentsEntry) {
    EXPECT_EQ(documentsFolderFromUserDirs(GetParam().text, "/home/ada"), GetParam().expected);
}

// An entry counts only when it is quoted and either absolute or starting with $HOME as a whole
// name, so "$HOMEX/d" is refused and not read as the home folder followed by X/d.
INSTANTIATE_TEST_SUITE_P(
    All, DocumentsFolderLines,
    ::testing::Values(
        DocumentsFolderCase{"homeRelative", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/ada/Documents"},
        DocumentsFolderCase{"absolute", "XDG_DOCUMENTS_DIR=\"/data/docs\"", "/data/docs"},
        DocumentsFolderCase{"homeItself", "XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/ada"},
        DocumentsFolderCase{"otherEntriesOnly", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        DocumentsFolderCase{"unquoted", "XDG_DOCUMENTS_DIR=$HOME/Documents", std::nullopt},
        DocumentsFolderCase{"relative", "XDG_DOCUMENTS_DIR=\"Documents\"", std::nullopt},
        DocumentsFolderCase{"otherVariable", "XDG_DOCUMENTS_DIR=\"$HOMEX/d\"", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentsFolder, FileElseHome) {
    TemporaryFolder root("corvane-documents-");
    std::map<std::string, std::string> env{{"HOME", root.path()}};
    // Captures the map by reference, so clearing it later changes what this lookup returns.
    const EnvironmentLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
        const auto found = env.find(name);
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
    // No user-dirs file exists yet, so the home folder itself is the answer.
    EXPECT_EQ(documentsFolder(lookup), root.path());
    std::filesystem::create_directories(root.path() + "/.config");
    std::ofstream(root.path() + "/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(documentsFolder(lookup), root.path() + "/Dokumente");
    env.clear();
    // With HOME gone as well, the root folder is the last resort.
    EXPECT_EQ(documentsFolder(lookup), "/");
}

}  // namespace
}  // namespace corvane
