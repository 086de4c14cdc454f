// The device's residency limits read through an injected probe (no device, zero and negative
// figures, the working-set ceiling) and through the CPU device this platform computes on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runs/memory/GPUResidencyLimits.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {
namespace {

using Figures = GPUResidencyLimits::DeviceFigures;
using Limits = GPUResidencyLimits;
constexpr std::optional<std::uint64_t> none = std::nullopt;

// Figures lists working set, buffer length and memory limit, while Limits lists working set,
// memory limit and buffer length, so the last two swap places between the columns.
struct ProbeCase {
    std::string name;
    std::optional<Figures> figures;
    Limits expected;
    std::optional<std::uint64_t> ceiling;
};

TEST(GPUResidencyLimits, ProbedFiguresBecomeLimits) {
    // The ceiling is the smaller of the reported working set and memory limit: 8000 and 6000 give
    // 6000, 5000 and 6000 give 5000, and when one is absent the other stands alone. The buffer
    // length takes no part.
    const std::vector<ProbeCase> cases{
        {"no device gives three present zeros", std::nullopt, {0, 0, 0}, 0},
        {"all figures reported", Figures{8000, 4000, 6000}, {8000, 6000, 4000}, 6000},
        {"working set below the memory limit", Figures{5000, 4000, 6000}, {5000, 6000, 4000}, 5000},
        {"a working set of 0 is not reported", Figures{0, 4000, 6000}, {none, 6000, 4000}, 6000},
        {"a memory limit of 0 is not reported", Figures{8000, 4000, 0}, {8000, none, 4000}, 8000},
        {"a negative memory limit is not reported", Figures{8000, 4000, -1}, {8000, none, 4000}, 8000},
        {"a buffer length of 0 is not reported", Figures{8000, 0, 6000}, {8000, 6000, none}, 6000},
        {"a negative buffer length is not reported", Figures{8000, -5, 6000}, {8000, 6000, none}, 6000},
        {"nothing reported", Figures{0, 0, 0}, {none, none, none}, none},
    };
    for (const ProbeCase& probeCase : cases) {
        SCOPED_TRACE(probeCase.name);
        const Limits limits = Limits::current([&] { return probeCase.figures; });
        EXPECT_EQ(limits, probeCase.expected);
        EXPECT_EQ(limits.workingSetCeilingBytes(), probeCase.ceiling);
    }
    // A missing device and a device that reports nothing must stay distinct: the first gives a
    // ceiling of 0, the second gives no ceiling at all.
    EXPECT_NE(Limits::allZero(), (Limits{none, none, none}));
}

TEST(GPUResidencyLimits, EveryCallAsksTheProbeAgain) {
    std::uint64_t workingSet = 1000;
    // The lambda holds workingSet by reference, so the later assignment changes its answer; a
    // result cached across calls would still read 1000 at the second check.
    const Limits::Probe probe = [&] { return std::optional<Figures>(Figures{workingSet, 10, 20}); };
    EXPECT_EQ(Limits::current(probe).recommendedWorkingSetBytes, 1000u);
    workingSet = 2000;
    EXPECT_EQ(Limits::current(probe).recommendedWorkingSetBytes, 2000u);
}

TEST(GPUResidencyLimits, TheCPUDeviceReportsItsWorkingSetAndBufferLimit) {
    const Limits limits = Limits::current();
    const tensor::DeviceInfo& info = tensor::device_info();
    // The ASSERT forms end the test on failure, because the lines after them dereference the
    // optionals and doing that to an empty one is undefined behaviour.
    ASSERT_TRUE(limits.recommendedWorkingSetBytes.has_value());
    EXPECT_EQ(*limits.recommendedWorkingSetBytes, info.recommendedMaxWorkingSetSize);
    EXPECT_LE(*limits.recommendedWorkingSetBytes, info.memorySize);
    ASSERT_TRUE(limits.maximumBufferBytes.has_value());
    EXPECT_GT(*limits.maximumBufferBytes, 0u);
    ASSERT_TRUE(limits.workingSetCeilingBytes().has_value());
    EXPECT_LE(*limits.workingSetCeilingBytes(), *limits.recommendedWorkingSetBytes);
}

}  // namespace
}  // namespace corvane
