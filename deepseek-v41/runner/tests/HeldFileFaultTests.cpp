// A V4.1 weight file swapped, truncated, deleted or made unreadable while a run streams it, or
// between two runs over one runtime authority: the run ends at the first read of it after the fault
// (not after the reply), in the runtime authority's words naming the file, its reply a prefix of
// the unfaulted reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/tests/AdmissionRig.hpp"
#include "deepseek-v41/runner/tests/V41RunnerDrive.hpp"
#include "verification/testing/HeldFileFaults.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::HeldFileFault;
using v41runnertest::AdmissionRig;
using v41runnertest::driveV41Run;
using v41runnertest::V41RunOutcome;

constexpr std::int64_t v41FaultNewTokens = 5;

std::vector<std::string> v41PayloadFiles(const AdmissionRig& rig) {
    std::vector<std::string> files;
    for (const auto& file : rig.request.artifact.runtimeAuthority->evidence().files) {
        if (file.isPayload) files.push_back(file.path);
    }
    return files;
}

void v41ApplyToAll(const HeldFileFault& fault, const AdmissionRig& rig) {
    for (const std::string& file : v41PayloadFiles(rig)) fault.apply(rig.request.artifact.root / file);
}

// A rig asking for a reply of v41FaultNewTokens to a 9-id prompt.
void askForFaultedReply(AdmissionRig& rig) {
    rig.request.prompt = Prompt::tokenIDs(v41runnertest::promptIDs(9, rig.vocabularySize));
    rig.request.maximumNewTokens = v41FaultNewTokens;
    rig.request.model = ModelID::deepseekV41Flash;
}

// One run; `afterPass` runs on the decode thread once pass `pass`'s logits are out.
V41RunOutcome v41Run(const AdmissionRig& rig, std::int64_t pass = -1, std::function<void()> afterPass = {}) {
    DeepSeekV41DecodeRunnerOptions options;
    options.engineSettings.capturesEnvironment = false;
    if (afterPass) {
        options.engineSettings.logitsObserver = [pass, afterPass](std::int64_t index, const std::vector<float>&) {
            if (index == pass) afterPass();
        };
    }
    return driveV41Run(std::make_unique<DeepSeekV41DecodeRunner>(
                           DeepSeekV41RunnerScale::stated(3'410'000'000, 64),
                           std::make_shared<DeepSeekV41ArtifactWorkloadFactory>(rig.factory), options),
                       rig.request);
}

class V41HeldFileFaults : public ::testing::TestWithParam<HeldFileFault> {
protected:
    static void SetUpTestSuite() {
        AdmissionRig rig("held-faults-reference");
        askForFaultedReply(rig);
        const V41RunOutcome clean = v41Run(rig);
        ASSERT_EQ(clean.error, "");
        ASSERT_GE(clean.ids.size(), 4u) << "the reply ends before the faulted pass";
        reference_ = clean.ids;
    }
    static inline std::vector<std::int64_t> reference_;
};

TEST_P(V41HeldFileFaults, MidRunEndsTheRunAtTheNextPassFirstRead) {
    AdmissionRig rig("held-faults");
    askForFaultedReply(rig);
    // After the first decode pass: its token is out, the next pass's first read meets the fault.
    const V41RunOutcome faulted = v41Run(rig, 1, [&] { v41ApplyToAll(GetParam(), rig); });
    EXPECT_FALSE(faulted.summary.has_value());
    EXPECT_TRUE(testing_support::refusesOneOf(faulted.error, v41PayloadFiles(rig))) << faulted.error;
    ASSERT_EQ(faulted.ids.size(), 2u);
    EXPECT_TRUE(std::equal(faulted.ids.begin(), faulted.ids.end(), reference_.begin()));
}

TEST_P(V41HeldFileFaults, BetweenRunsRefusesTheNextRunAtItsFirstRead) {
    AdmissionRig rig("held-faults");
    askForFaultedReply(rig);
    const V41RunOutcome first = v41Run(rig);
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.ids, reference_);
    v41ApplyToAll(GetParam(), rig);
    const V41RunOutcome second = v41Run(rig);
    EXPECT_FALSE(second.summary.has_value());
    EXPECT_TRUE(testing_support::namesOneOf(second.error, v41PayloadFiles(rig))) << second.error;
    EXPECT_TRUE(second.ids.empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, V41HeldFileFaults, ::testing::ValuesIn(testing_support::heldFileFaults()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
