// The stage header: stage precedence live and ended, titles, details, the spoken value, and the
// thermal trail's lines.
#include <gtest/gtest.h>

#include "ui/design/CVAccessibility.hpp"
#include "ui/instruments/InstrumentSections.hpp"
#include "ui/instruments/LayerLadder.hpp"
#include "ui/instruments/StageHeader.hpp"

namespace corvane {
namespace {

// A stage of nullopt is a real case here: it leaves the stage texts nothing but the phase name to
// judge by, which the cases with std::nullopt below rely on.
RunPhase stagePhase(std::string name, std::optional<RunGenerationStage> stage) {
    RunPhase phase;
    phase.name = std::move(name);
    phase.generationStage = stage;
    return phase;
}

// Both ways of knowing the stage can be set apart: the phase carries its own stage, and the
// telemetry carries another. Cases give them different values to find out which one wins.
RunSnapshot stageSnapshot(RunSnapshot::State state, std::optional<RunPhase> phase,
                          std::optional<RunGenerationStage> telemetryStage = std::nullopt, bool withTelemetry = false) {
    RunSnapshot snapshot;
    snapshot.state = std::move(state);
    snapshot.phase = std::move(phase);
    // A given telemetry stage brings the telemetry with it, so a caller that names one need not
    // set the flag too. With neither, the snapshot keeps no telemetry at all.
    if (withTelemetry || telemetryStage) {
        snapshot.telemetry = RunTelemetry{};
        snapshot.telemetry->generationStage = telemetryStage;
    }
    return snapshot;
}

// The two numbers go in unchecked, so a case can ask for part 5 of 3 and see the text cap it.
RunPhase stagePromptPass(std::int64_t pass, std::int64_t of) {
    RunPhase phase = stagePhase("prefill", RunGenerationStage::prefill);
    phase.promptPass = RunPromptPassProgress{pass, of};
    return phase;
}

// Sets a replay but no prompt pass. Once the replay no longer counts, the detail has no part
// numbers to show and falls back to the plain reading text.
RunPhase stageReplay() {
    RunPhase phase = stagePhase("prefill", RunGenerationStage::prefill);
    phase.replay = RunReplayProgress{40, 812};
    return phase;
}

RunPhase stagePreparing(std::string detail) {
    RunPhase phase = stagePhase("loading", RunGenerationStage::preparing);
    phase.detail = std::move(detail);
    return phase;
}

// A halted state cannot be built without a fault. Its contents do not reach the title, which is
// simply "Halted".
RunFault stageFault() {
    RunFault fault{RunFault::Kind{RunFault::Kind::Thermal{ThermalStateName::critical}}, SystemTime{}, std::nullopt, 0};
    return fault;
}

struct StageCase {
    const char* name;
    RunSnapshot snapshot;
    std::string title;
    std::optional<std::string> detail;
    // GoogleTest finds this through argument-dependent lookup and prints the case name; without it
    // a failure would dump the raw bytes of the struct.
    friend void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(InstrumentStage, TitleAndDetail) {
    EXPECT_EQ(RunStageTexts::stageTitle(GetParam().snapshot), GetParam().title);
    EXPECT_EQ(RunStageTexts::stageDetail(GetParam().snapshot), GetParam().detail);
}

using State = RunSnapshot::State;
constexpr auto stageDecode = RunGenerationStage::decode;
constexpr auto stageTerminal = RunGenerationStage::terminal;

// While a run is live its phase outranks the telemetry; after it ended the telemetry wins. The
// same pair, phase "decode 3" and telemetry terminal, therefore reads "Decode" with "Token 3" when
// running and "Complete" when finished. With no stage the name decides by whole word: "decode 9"
// is Decode, "decoder" is Preparing. The token comes from the last word, so "decode 1 of 2" gives
// Token 2, and a name that ends in no number gives "Generating". Part 5 of 3 is capped to 3 of 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentStage,
    ::testing::Values(
        StageCase{"endedTelemetryWins",
                  stageSnapshot(State::finished(), stagePhase("decode 3", stageDecode), stageTerminal), "Complete",
                  std::nullopt},
        StageCase{"livePhaseWins", stageSnapshot(State::running(), stagePhase("decode 3", stageDecode), stageTerminal),
                  "Decode", "Token 3"},
        StageCase{"cancelledTerminal", stageSnapshot(State::cancelled(), std::nullopt, stageTerminal), "Stopped",
                  std::nullopt},
        StageCase{"haltedTerminal", stageSnapshot(State::halted(stageFault()), stagePhase("x", stageTerminal)),
                  "Halted", std::nullopt},
        StageCase{"refusedTerminal",
                  stageSnapshot(State::refused(RunError(RunError::ArtifactNotReady{"x"})), std::nullopt, stageTerminal),
                  "Complete", std::nullopt},
        StageCase{"noStageNamedPrefill", stageSnapshot(State::running(), stagePhase("prefill", std::nullopt)),
                  "Prefill", std::nullopt},
        StageCase{"decoderIsPreparing", stageSnapshot(State::running(), stagePhase("decoder", std::nullopt)),
                  "Preparing", std::nullopt},
        StageCase{"decodeWithSpace", stageSnapshot(State::running(), stagePhase("decode 9", std::nullopt)), "Decode",
                  std::nullopt},
        StageCase{"noPhase", stageSnapshot(State::running(), std::nullopt), "Preparing", std::nullopt},
        StageCase{"decodeOneOfTwo", stageSnapshot(State::running(), stagePhase("decode 1 of 2", stageDecode)), "Decode",
                  "Token 2"},
        StageCase{"decodeWithoutNumber", stageSnapshot(State::running(), stagePhase("decode", stageDecode)), "Decode",
                  "Generating"},
        StageCase{"decodeX", stageSnapshot(State::running(), stagePhase("decode  x ", stageDecode)), "Decode",
                  "Generating"},
        StageCase{"partFiveOfThree", stageSnapshot(State::running(), stagePromptPass(5, 3)), "Prefill",
                  "Reading your message, part 3 of 3"},
        StageCase{"partOneOfOne", stageSnapshot(State::running(), stagePromptPass(1, 1)), "Prefill",
                  "Reading your message"},
        StageCase{"replayWhileLive", stageSnapshot(State::running(), stageReplay()), "Prefill",
                  "Restoring the conversation, token 40 of 812"},
        StageCase{"replayAfterTheRun", stageSnapshot(State::cancelled(), stageReplay()), "Prefill",
                  "Reading your message"},
        StageCase{"preparingWithDetail", stageSnapshot(State::validating(), stagePreparing("Opening files")),
                  "Preparing", "Opening files"},
        StageCase{"preparingEmptyDetail", stageSnapshot(State::validating(), stagePreparing("")), "Preparing",
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstrumentStageHeader, SpeaksTitleDetailAndProgress) {
    RunSnapshot snapshot = stageSnapshot(State::running(), stagePromptPass(2, 3));
    snapshot.ladder.resize(61);
    for (std::size_t i = 0; i < snapshot.ladder.size(); ++i) {
        snapshot.ladder[i].index = static_cast<std::int64_t>(i);
        // Indexes 0 to 10 become done, which is the "11 done" of the spoken value.
        snapshot.ladder[i].status = i < 11 ? LayerCell::Status::done : LayerCell::Status::pending;
    }
    // The computing layer has index 11 and is spoken as layer 12, because speech counts from one.
    snapshot.ladder[11].status = LayerCell::Status::computing;
    EXPECT_EQ(RunStageTexts::accessibilityValue(snapshot),
              "Prefill, Reading your message, part 2 of 3, layer 12 of 61, 11 done");
    StageHeader header;
    header.setSnapshot(snapshot);
    EXPECT_EQ(CVAccessibility::value(&header).toStdString(), RunStageTexts::accessibilityValue(snapshot));
    // The header is never shown in this test, so isVisible() would be false either way. isHidden()
    // tells whether the ladder itself was hidden.
    EXPECT_FALSE(header.ladder()->isHidden());
    // The wide layout is judged at the real size, so the header is resized before it is asked.
    header.resize(1000, header.heightForWidth(1000));
    EXPECT_TRUE(header.showsWideLayout());
    const int wide = header.heightForWidth(1000);
    EXPECT_GT(header.heightForWidth(120), wide) << "a narrow header moves the detail below the title row";
    snapshot.ladder.clear();
    header.setSnapshot(snapshot);
    EXPECT_TRUE(header.ladder()->isHidden()) << "an empty ladder shows no ladder";
    // Without layers the progress part is still spoken, as "Not reported", and the title and
    // detail before it do not change.
    EXPECT_EQ(CVAccessibility::value(&header).toStdString(),
              "Prefill, Reading your message, part 2 of 3, Not reported");
}

// Times are cut to whole seconds: 75.4 is 60 + 15 and reads 1:15. From an hour on, the minutes get
// two digits: 3725 is 3600 + 120 + 5 and reads 1:02:05. A time that is not a number becomes a
// dash, and the rest of the line stays.
TEST(InstrumentThermalTrail, LinesNameStateTimeAndPhase) {
    EXPECT_EQ(InstrumentSectionTexts::thermalLine({ThermalStateName::serious, 75.4, "decode"}),
              "serious at 1:15 during decode");
    EXPECT_EQ(InstrumentSectionTexts::thermalLine({ThermalStateName::unknown, 3725, "prefill"}),
              "unknown at 1:02:05 during prefill");
    EXPECT_EQ(InstrumentSectionTexts::thermalLine({ThermalStateName::fair, std::nan(""), "decode 2"}),
              "fair at \u2014 during decode 2");
}

}  // namespace
}  // namespace corvane
