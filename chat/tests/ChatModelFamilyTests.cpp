// The chat's family pick of a model folder: "model_type" chooses K3 or DeepSeek V4 and the
// family's tokenizer; an unknown family, a configuration that cannot be read, or a missing
// tokenizer is refused with a message naming the file. Also the family-neutral reply cut.
#include "chat/ChatModelFamily.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>

#include "chat/ChatModelPath.hpp"
#include "chat/ReplyCut.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// One model folder and what the pick makes of it. `expected` is compared whole, as the tokenizer
// path when `family` is set and as the refusal text when it is not, so a reworded message breaks
// its case.
struct FamilyCase {
    std::string name;
    std::optional<std::string> configText;   // nothing: no "config.json"
    std::vector<std::string> folderFiles;    // written with a few bytes each
    std::vector<std::string> folderFolders;  // made as folders
    std::string tokenizerOption;             // relative to the folder; empty: the family's default
    std::optional<ChatModelFamily> family;   // the pick, or nothing when refused
    std::string expected;                    // the tokenizer file picked, or the refusal; "<dir>" for the folder
};

void PrintTo(const FamilyCase& c, std::ostream* out) { *out << c.name; }

class ChatModelFamilyPick : public ::testing::TestWithParam<FamilyCase> {};

// A case passes by one of two routes: the pick returns and its family and path match, or it throws
// ChatModelFileError and the text matches. Each route also checks `family`, so a pick where a
// refusal was due fails, and so does the reverse.
TEST_P(ChatModelFamilyPick, ChoosesTheFamilyAndItsTokenizerOrSaysWhyNot) {
    const FamilyCase& c = GetParam();
    TemporaryFolder folder;
    // With no text the file is never created, as NoConfiguration needs. The temporary stream
    // closes at the end of the statement, so the text is written out before the pick reads it.
    if (c.configText) std::ofstream(folder.file("config.json")) << *c.configText;
    // The content is no tokenizer, so the cases that succeed show that the pick accepts the file
    // without parsing it.
    for (const std::string& file : c.folderFiles) std::ofstream(folder.file(file)) << "bytes";
    for (const std::string& sub : c.folderFolders) std::filesystem::create_directories(folder.file(sub));
    std::string expected = c.expected;
    // Replaces every "<dir>", five characters long, as the NoConfiguration message has two. The
    // search restarts from the front each time, so it ends only if the folder's path does not
    // itself contain "<dir>".
    for (auto at = expected.find("<dir>"); at != std::string::npos; at = expected.find("<dir>")) {
        expected.replace(at, 5, folder.path());
    }
    // An empty option has to stay empty, since that asks for the family's default; joining it to
    // the folder would turn it into a path.
    const std::string tokenizer = c.tokenizerOption.empty() ? "" : folder.file(c.tokenizerOption);
    try {
        const ChatModelPick pick = pickChatModelFamily(folder.path(), tokenizer);
        // Stops here when a refusal was due, before `family` is dereferenced, and names the family
        // picked instead.
        ASSERT_TRUE(c.family.has_value()) << "picked " << displayName(pick.family);
        EXPECT_EQ(pick.family, *c.family);
        EXPECT_EQ(pick.tokenizerPath, expected);
    } catch (const ChatModelFileError& error) {
        // Only ChatModelFileError counts as a refusal; another exception leaves the body and
        // GoogleTest reports it as a failure.
        EXPECT_FALSE(c.family.has_value()) << error.what();
        EXPECT_EQ(std::string(error.what()), expected);
    }
}

// Several folders hold a file that must not sway the pick. V41WithItsTokenizerJson has both
// tokenizer files and a nested "model_type", yet the outer one decides;
// V4DoesNotTakeTheK3Tokenizer has only another family's file and is refused, not switched;
// UnknownFamily has a tokenizer, so the name alone causes the refusal. A new family also changes
// the list of names in that last message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatModelFamilyPick,
    ::testing::Values(
        FamilyCase{"K3WithItsTikTokenFile",
                   R"({"model_type": "kimi_k3", "text_config": {}})",
                   {"tiktoken.model"},
                   {},
                   "",
                   ChatModelFamily::kimiK3,
                   "<dir>/tiktoken.model"},
        FamilyCase{"V4WithItsTokenizerJson",
                   R"({"model_type": "deepseek_v4"})",
                   {"tokenizer.json"},
                   {},
                   "",
                   ChatModelFamily::deepSeekV4,
                   "<dir>/tokenizer.json"},
        FamilyCase{"V41WithItsTokenizerJson",
                   R"({"model_type": "deepseek_v41", "text_config": {"model_type": "deepseek_v41_text"}})",
                   {"tokenizer.json", "tiktoken.model"},
                   {},
                   "",
                   ChatModelFamily::deepSeekV41,
                   "<dir>/tokenizer.json"},
        FamilyCase{"V41MissingTokenizer",
                   R"({"model_type": "deepseek_v41"})",
                   {"tiktoken.model"},
                   {},
                   "",
                   std::nullopt,
                   "the DeepSeek V4.1 tokenizer <dir>/tokenizer.json is missing: No such file or directory"},
        FamilyCase{"Qwen4WithItsRankFile",
                   R"({"model_type": "qwen4_moe"})",
                   {"tiktoken.model"},
                   {},
                   "",
                   ChatModelFamily::qwen4,
                   "<dir>/tiktoken.model"},
        FamilyCase{"V4DoesNotTakeTheK3Tokenizer",
                   R"({"model_type": "deepseek_v4"})",
                   {"tiktoken.model"},
                   {},
                   "",
                   std::nullopt,
                   "the DeepSeek V4 tokenizer <dir>/tokenizer.json is missing: No such file or directory"},
        FamilyCase{"K3MissingTokenizer",
                   R"({"model_type": "kimi_k3"})",
                   {},
                   {},
                   "",
                   std::nullopt,
                   "the K3 tokenizer <dir>/tiktoken.model is missing: No such file or directory"},
        FamilyCase{"TokenizerOptionIsUsed",
                   R"({"model_type": "deepseek_v4"})",
                   {"other.json"},
                   {},
                   "other.json",
                   ChatModelFamily::deepSeekV4,
                   "<dir>/other.json"},
        FamilyCase{"TokenizerThatIsAFolder",
                   R"({"model_type": "deepseek_v4"})",
                   {},
                   {"tokenizer.json"},
                   "",
                   std::nullopt,
                   "the DeepSeek V4 tokenizer <dir>/tokenizer.json is missing: not a regular file"},
        FamilyCase{"UnknownFamily",
                   R"({"model_type": "deepseek_v41_text"})",
                   {"tokenizer.json"},
                   {},
                   "",
                   std::nullopt,
                   "<dir>/config.json: the model family \"deepseek_v41_text\" is not one this chat runs (kimi_k3, "
                   "deepseek_v4, qwen4_moe, deepseek_v41)"},
        FamilyCase{"NoModelType",
                   R"({"text_config": {}})",
                   {"tiktoken.model"},
                   {},
                   "",
                   std::nullopt,
                   "<dir>/config.json names no model family (no \"model_type\")"},
        FamilyCase{"ModelTypeNotText",
                   R"({"model_type": 4})",
                   {},
                   {},
                   "",
                   std::nullopt,
                   "<dir>/config.json: $.model_type: expected string"},
        FamilyCase{"NoConfiguration",
                   std::nullopt,
                   {"tokenizer.json"},
                   {},
                   "",
                   std::nullopt,
                   "<dir>/config.json: open failed for '<dir>/config.json': No such file or directory (errno 2)"}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) { return info.param.name; });

// Each model type must lead back to its own family. The families are listed by hand, so a new one
// is covered only once it is added to the loop.
TEST(ChatModelFamilyNames, ModelTypesReadBackAndNothingElseIsAFamily) {
    for (const ChatModelFamily family :
         {ChatModelFamily::kimiK3, ChatModelFamily::deepSeekV4, ChatModelFamily::qwen4, ChatModelFamily::deepSeekV41}) {
        EXPECT_EQ(chatModelFamilyFromModelType(modelType(family)), family);
    }
    // Matching is exact: a change of case, an added "_text" or empty text gives no family.
    EXPECT_FALSE(chatModelFamilyFromModelType("DeepSeek_V4"));
    EXPECT_FALSE(chatModelFamilyFromModelType("qwen4_moe_text"));
    EXPECT_FALSE(chatModelFamilyFromModelType("deepseek_v41_text"));
    EXPECT_FALSE(chatModelFamilyFromModelType(""));
}

TEST(ChatReplyCut, KeepsTheIdsBeforeTheFirstStopOnly) {
    const auto isStop = [](std::int64_t id) { return id >= 100; };
    const std::vector<std::int64_t> ids = {5, 6, 100, 7, 101};
    // Everything from the first stop on goes, ordinary ids too: 100 is the first stop, so 7 is
    // dropped along with it.
    EXPECT_EQ(idsBeforeFirstStop(ids, isStop), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(idsBeforeFirstStop(std::vector<std::int64_t>{5, 6, 7}, isStop), (std::vector<std::int64_t>{5, 6, 7}));
    // A stop in first place leaves nothing, the same result as for an empty reply.
    EXPECT_TRUE(idsBeforeFirstStop(std::vector<std::int64_t>{100, 5}, isStop).empty());
    EXPECT_TRUE(idsBeforeFirstStop({}, isStop).empty());
}

}  // namespace
}  // namespace corvane
