// What the chat's K3 engine says about a model folder whose configuration it cannot use: each
// refusal names the file and the rule.
// Also the start-up storage measurement, which stops when asked to (Ctrl-C) and gives no anchor.
#include "kimi-k3/chat/RunnerChatEngine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "chat/ChatModelPath.hpp"
#include "chat/StorageAnchorProbe.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

struct ModelFileCase {
    std::string name;
    std::string folderName;  // inside the temporary folder
    std::optional<std::string> configText;
    std::string expected;  // with "<file>" for the config file's path and "<folder>" for the folder's
};

void PrintTo(const ModelFileCase& c, std::ostream* out) { *out << c.name; }

class ChatModelFileRefusal : public ::testing::TestWithParam<ModelFileCase> {};

TEST_P(ChatModelFileRefusal, NamesTheFileAndTheRule) {
    TemporaryFolder parent;
    const std::string folder = parent.file(GetParam().folderName);
    std::filesystem::create_directories(folder);
    if (GetParam().configText) std::ofstream(folder + "/config.json") << *GetParam().configText;
    std::string expected = GetParam().expected;
    for (const auto& [marker, value] : {std::pair<std::string, std::string>{"<file>", folder + "/config.json"},
                                        std::pair<std::string, std::string>{"<parent>", parent.path()}}) {
        if (const auto at = expected.find(marker); at != std::string::npos) expected.replace(at, marker.size(), value);
    }
    RunnerChatEngineOptions options;
    options.artifactRoot = folder;
    options.workingDirectory = parent.file("work");
    try {
        (void)RunnerChatEngine(options);
        FAIL() << "the folder was accepted";
    } catch (const ChatModelFileError& error) {
        EXPECT_EQ(std::string(error.what()), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatModelFileRefusal,
    ::testing::Values(ModelFileCase{"MalformedConfigJSON", "model", std::string("{\"text_config\": }"),
                                    "<file>: not valid JSON (at byte 17)"},
                      ModelFileCase{"ConfigWithoutItsBlock", "model", std::string("{}"),
                                    "<file> cannot be used as a tiny-K3 configuration: no 'text_config' block"},
                      ModelFileCase{"PathNotValidUtf8",
                                    "mod\xFF"
                                    "el",
                                    std::nullopt, "the model path <parent>/mod\\xFFel is not valid UTF-8"}),
    [](const ::testing::TestParamInfo<ModelFileCase>& info) { return info.param.name; });

TEST(ChatStorageAnchor, ACancelBeforeTheMeasurementEndsItWithoutAnAnchor) {
    TemporaryFolder folder;
    const std::string file = folder.file("probe.bin");
    std::ofstream(file) << std::string(1 << 20, 'x');
    int asked = 0;
    const auto anchor = measureStorageReadAnchor({file, 4096, 1}, 30.0, [&] { return ++asked > 1; });
    EXPECT_FALSE(anchor.has_value());
    EXPECT_EQ(asked, 2);  // one slice of at most half a second ran, not thirty seconds
}

}  // namespace
}  // namespace corvane
