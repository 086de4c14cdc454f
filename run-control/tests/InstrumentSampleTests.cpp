// Instrument samples compare member by member: the date counts, and a reading that holds a NaN
// never equals another.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "run-control/controller/InstrumentedRunner.hpp"

namespace corvane {
namespace {

// Builds a sample with its optional parts filled in, which the table then changes one place at a
// time and compares with a freshly built one. The values are fixed, the date included, so two
// calls give equal samples and a difference can come only from the change. A separate test covers
// NaN in a copied sample and two empty samples.
InstrumentSample instrumentSampleFull() {
    InstrumentSample sample;
    sample.at = SystemTime{} + std::chrono::seconds(5);
    sample.ladder = std::vector<LayerCell>{LayerCell{0, LayerCell::Status::done, 10, 20, 0.5, true},
                                           LayerCell{1, LayerCell::Status::computing, 10, 20, std::nullopt, false}};
    sample.flow = FlowSample{7, SystemTime{}, 1e6, 2e6};
    sample.stalls = StallAccounting{7.5, 2.5, 10, 3e6};
    sample.cache = CacheStrip{"lru", 1, 2, 3, 4, 5};
    ReadAheadAccounting readAhead{};
    readAhead.stagedBytes = 9;
    sample.readAhead = readAhead;
    return sample;
}

// The change is applied to a full sample, so it may reach into the optional parts without testing
// them first. The flag is the result expected from both orders of comparison.
struct InstrumentSampleCase {
    const char* name;
    std::function<void(InstrumentSample&)> change;
    bool equal;
    friend void PrintTo(const InstrumentSampleCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentSampleEquality : public ::testing::TestWithParam<InstrumentSampleCase> {};

// Checks both operand orders, so an equality that looks at the parts of one side only would show
// up, for instance when the ladder is absent on just one of them.
TEST_P(InstrumentSampleEquality, ComparesEveryMember) {
    InstrumentSample changed = instrumentSampleFull();
    GetParam().change(changed);
    EXPECT_EQ(changed == instrumentSampleFull(), GetParam().equal);
    EXPECT_EQ(instrumentSampleFull() == changed, GetParam().equal);
}

// A quiet NaN compares unequal to every value, itself included, and the samples' equality is
// expected to pass that on.
constexpr double instrumentSampleNaN = std::numeric_limits<double>::quiet_NaN();

// The changes cover a part that is missing, a list that is shorter and a single value inside a
// part. The date row moves the time by one millisecond and nothing else, which is enough to make
// the samples differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentSampleEquality,
    ::testing::Values(
        InstrumentSampleCase{"same", [](InstrumentSample&) {}, true},
        InstrumentSampleCase{"dateAlone", [](InstrumentSample& s) { s.at += std::chrono::milliseconds(1); }, false},
        InstrumentSampleCase{"ladderShorter", [](InstrumentSample& s) { s.ladder->pop_back(); }, false},
        InstrumentSampleCase{"ladderAbsent", [](InstrumentSample& s) { s.ladder.reset(); }, false},
        InstrumentSampleCase{"cellStatus",
                             [](InstrumentSample& s) { s.ladder->back().status = LayerCell::Status::done; }, false},
        InstrumentSampleCase{"flowSequenceAbsent", [](InstrumentSample& s) { s.flow->sequence.reset(); }, false},
        InstrumentSampleCase{"flowRateNaN",
                             [](InstrumentSample& s) { s.flow->expertBytesPerSecond = instrumentSampleNaN; }, false},
        InstrumentSampleCase{"stallsNaN", [](InstrumentSample& s) { s.stalls->wallSeconds = instrumentSampleNaN; },
                             false},
        InstrumentSampleCase{"cacheCount", [](InstrumentSample& s) { s.cache->hits = 2; }, false},
        InstrumentSampleCase{"readAheadAbsent", [](InstrumentSample& s) { s.readAhead.reset(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstrumentSampleEqualityNaN, ASampleHoldingANaNIsNotEqualToItself) {
    InstrumentSample sample = instrumentSampleFull();
    sample.stalls->computeSeconds = instrumentSampleNaN;
    // The copy holds the same NaN, so a comparison of raw bytes could call the two equal while a
    // comparison by value does not.
    const InstrumentSample copy = sample;
    EXPECT_FALSE(sample == copy);
    // Two absent parts count as equal, and the default date has to be a fixed value and not the
    // current time.
    InstrumentSample empty;
    EXPECT_TRUE(empty == InstrumentSample{}) << "every part absent, same date";
}

}  // namespace
}  // namespace corvane
