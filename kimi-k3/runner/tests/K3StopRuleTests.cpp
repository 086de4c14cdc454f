// The framing stop: the rule itself, and end to end over an artifact of the flagship vocabulary whose
// final norm keeps one coordinate and whose head puts +M and -M on it in two rows, so that one of those
// two rows wins every pass whatever the sign of the hidden state. Framing rows end the reply; other
// rows do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>

#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "kimi-k3/runner/K3RunEngine.hpp"
#include "kimi-k3/runner/tests/K3RunnerTestArtifact.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

struct StopCase {
    std::string name;
    std::int64_t vocabSize = 0;
    std::int64_t token = 0;
    bool ends = false;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class K3StopRule : public ::testing::TestWithParam<StopCase> {};

TEST_P(K3StopRule, FramingTokensEndOnlyTheFlagshipVocabulary) {
    EXPECT_EQ(k3EndsReply(GetParam().vocabSize, GetParam().token), GetParam().ends);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, K3StopRule,
    ::testing::Values(StopCase{"First", 163840, 163585, true}, StopCase{"Second", 163840, 163586, true},
                      StopCase{"Fourth", 163840, 163588, true}, StopCase{"ThirdDoesNotStop", 163840, 163587, false},
                      StopCase{"OrdinaryToken", 163840, 100, false}, StopCase{"OtherVocabulary", 163841, 163585, false},
                      StopCase{"SmallVocabulary", 64, 163586, false}),
    [](const auto& info) { return info.param.name; });

constexpr std::int64_t framingVocabulary = 163840;
constexpr std::uint16_t bfloat16One = 0x3F80;
constexpr std::uint16_t bfloat16PlusM = 0x4280;   // 64
constexpr std::uint16_t bfloat16MinusM = 0xC280;  // -64

struct FramingArtifact {
    TemporaryFolder folder{"corvane-k3-framing-"};
    testing::TranslatedArtifact artifact{folder.file("artifact"), config(), options()};

    static TinyK3Config config() { return testing::runnerTestConfig(framingVocabulary); }
    static testing::TranslatedArtifactOptions options() { return testing::runnerTestArtifactOptions(config()); }

    FramingArtifact() {
        // The final norm (the first of the three final vectors) keeps coordinate 0 only.
        std::vector<std::uint16_t> norm(static_cast<std::size_t>(config().hiddenSize), 0);
        norm[0] = bfloat16One;
        write(artifact.globalsDirectory() + "/final.bin", 0, norm);
    }

    // Head row `row` becomes `value` on coordinate 0 and zero elsewhere.
    void setHeadRow(std::int64_t row, std::uint16_t value) const {
        std::vector<std::uint16_t> values(static_cast<std::size_t>(config().hiddenSize), 0);
        values[0] = value;
        write(artifact.globalsDirectory() + "/lm_head.bin", row * config().hiddenSize * 2, values);
    }

    static void write(const std::string& path, std::int64_t offset, const std::vector<std::uint16_t>& values) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.is_open()) << path;
        file.seekp(offset);
        for (const std::uint16_t value : values) {
            const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
            file.write(bytes, 2);
        }
        ASSERT_TRUE(file.good()) << path;
    }

    K3RunArtifact resolution() const { return testing::runnerTestResolution(artifact); }
};

struct FramingRun {
    std::vector<std::int64_t> ids;
    std::vector<std::string> logs;
};

FramingRun runFraming(const FramingArtifact& artifact, std::int64_t newTokens) {
    K3DecodeRunnerOptions options;
    options.resolver = [&artifact](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
        return artifact.resolution();
    };
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 64), K3DecodeRunner::Container::raw, options);
    TemporaryFolder work;
    RunRequest request;
    request.model = ModelID{"kimi-k3"};
    request.artifact.root = artifact.folder.file("artifact");
    request.prompt = Prompt::tokenIDs({3, 1, 4, 1, 5});
    request.memoryBudgetBytes = std::uint64_t{1} << 40;
    request.maximumNewTokens = newTokens;
    request.workingDirectory = work.file("run");
    RunSession session = runner.start(request);
    FramingRun run;
    try {
        while (auto event = session.events.next()) {
            if (const auto* log = event->as<RunEvent::Log>()) run.logs.push_back(log->line);
            if (const auto* finished = event->as<RunEvent::Finished>()) run.ids = finished->summary.tokenIDs;
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    return run;
}

bool framingLogged(const FramingRun& run, const std::string& line) {
    return std::find(run.logs.begin(), run.logs.end(), line) != run.logs.end();
}

TEST(K3FramingStopRun, AFramingTokenEndsTheReplyAndTheThirdControlTokenDoesNot) {
    const FramingArtifact artifact;

    // Rows 163,585 and 163,586 hold +M and -M: the prefill chooses one of them and the run stops.
    artifact.setHeadRow(163585, bfloat16PlusM);
    artifact.setHeadRow(163586, bfloat16MinusM);
    const FramingRun stopped = runFraming(artifact, 4);
    ASSERT_EQ(stopped.ids.size(), 1u);
    EXPECT_TRUE(stopped.ids[0] == 163585 || stopped.ids[0] == 163586) << stopped.ids[0];
    EXPECT_TRUE(framingLogged(stopped, "prefill: response framing completed"));

    // Rows 163,587 and 163,589 hold the two signs instead, in both arrangements: the prefill's hidden
    // state is the same in both runs, so one of them decodes 163,587 first, and neither stops.
    artifact.setHeadRow(163585, 0);
    artifact.setHeadRow(163586, 0);
    bool thirdDecodedFirst = false;
    for (const bool plusOnThird : {true, false}) {
        artifact.setHeadRow(163587, plusOnThird ? bfloat16PlusM : bfloat16MinusM);
        artifact.setHeadRow(163589, plusOnThird ? bfloat16MinusM : bfloat16PlusM);
        const FramingRun run = runFraming(artifact, 4);
        ASSERT_EQ(run.ids.size(), 4u) << "plus on 163,587: " << plusOnThird;
        for (const std::int64_t id : run.ids) EXPECT_TRUE(id == 163587 || id == 163589) << id;
        thirdDecodedFirst |= run.ids[0] == 163587;
        for (const auto& line : run.logs) EXPECT_EQ(line.find("response framing completed"), std::string::npos);
    }
    EXPECT_TRUE(thirdDecodedFirst);
}

}  // namespace
}  // namespace corvane
