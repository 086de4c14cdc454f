// Where a model folder keeps its published artifact, by the families' two rules: an index file in
// the folder or its "artifact" folder, or a folder of global units in the folder, its "artifact"
// folder or its "artifact-coded" folder.
#include "chat/PublishedArtifactFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> indexFolder(const std::string& model) {
    return publishedArtifactFolder(model, "index.json", ArtifactMarkerKind::file, {"artifact"});
}

std::optional<std::string> globalUnitsFolder(const std::string& model) {
    return publishedArtifactFolder(model, "global", ArtifactMarkerKind::folder, {"artifact", "artifact-coded"});
}

TEST(PublishedArtifactFolder, IsTheFirstRootHoldingTheMarkerOfItsKind) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::optional<std::string> byIndex;        // relative to the model folder; "" the folder itself
        std::optional<std::string> byGlobalUnits;  // likewise
    };
    const std::vector<Case> cases{
        {"nothing", {}, {}, std::nullopt, std::nullopt},
        {"in the subfolder", {"artifact/index.json"}, {"artifact/global"}, "artifact", "artifact"},
        {"the folder itself before its subfolder",
         {"index.json", "artifact/index.json"},
         {"global", "artifact/global"},
         "",
         ""},
        {"the later subfolder", {}, {"artifact-coded/global"}, std::nullopt, "artifact-coded"},
        {"a subfolder no rule names", {"coded/index.json"}, {"coded/global"}, std::nullopt, std::nullopt},
        {"a marker of the other kind", {"global", "artifact/global"}, {"index.json"}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder model;
        for (const std::string& folder : c.folders) fs::create_directories(model.file(folder));
        for (const std::string& file : c.files) {
            fs::create_directories(fs::path(model.file(file)).parent_path());
            std::ofstream(model.file(file)) << "{}";
        }
        const auto expected = [&](const std::optional<std::string>& relative) -> std::optional<std::string> {
            if (!relative) return std::nullopt;
            return relative->empty() ? model.path() : model.file(*relative);
        };
        EXPECT_EQ(indexFolder(model.path()), expected(c.byIndex));
        EXPECT_EQ(globalUnitsFolder(model.path()), expected(c.byGlobalUnits));
    }
}

}  // namespace
}  // namespace corvane
