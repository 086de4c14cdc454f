// Planning a turn: the session path's decision and reasons, later groups of both shapes (declared
// blocks sorted, uncovered ids alone, the tail as one group), the schedule's start and fallback
// reasons, its derived counts, and the shape's raw texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deepseek-v41/schedule/DeepSeekV41PromptSchedule.hpp"
#include "deepseek-v41/schedule/DeepSeekV41SessionPath.hpp"
#include "deepseek-v41/schedule/tests/ScheduleRefusal.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {
namespace {

using Ids = std::vector<std::int64_t>;
using Schedule = DeepSeekV41PromptSchedule;
using Shape = DeepSeekV41LaterTurnShape;
using Path = DeepSeekV41SessionPath;

// Each id equals its own position, so the expected groups below can be read directly as prompt
// positions.
Ids positions(std::int64_t n) {
    Ids ids;
    for (std::int64_t i = 0; i < n; ++i) ids.push_back(i);
    return ids;
}

TEST(V41SessionPath, ContinuesOnlyAPrefixWithNewIds) {
    struct Case {
        const char* name;
        // No value means that no state was offered; an empty list is a state that consumed
        // nothing. The two give different reasons.
        std::optional<Ids> consumed;
        Ids prompt;
        Path expected;
    };
    const std::vector<Case> cases{
        {"a matching prefix", Ids{5, 6, 7}, {5, 6, 7, 8, 9}, {Path::Continued{3, 2}}},
        {"no state", std::nullopt, {5}, {Path::FullPrefill{"no session state was offered"}}},
        {"an empty state", Ids{}, {5}, {Path::FullPrefill{"the session state consumed no tokens"}}},
        {"no new id",
         Ids{5, 6, 7},
         {5, 6, 7},
         {Path::FullPrefill{"the prompt has 3 tokens and the session state consumed 3; a continuation needs at least "
                            "one new token"}}},
        {"a departure",
         Ids{5, 6, 7},
         {5, 9, 7, 8},
         {Path::FullPrefill{"the prompt departs from the session state's tokens at position 1 (9 against 6)"}}},
    };
    // The first difference decides: in the departure case position 1 is reported although position
    // 2 matches again. In the matching case 3 ids are reused and 5 - 3 = 2 are new.
    for (const Case& c : cases) EXPECT_EQ(Path::decide(c.consumed, c.prompt), c.expected) << c.name;
}

TEST(V41PromptSchedule, LaterGroupsOfBothShapes) {
    struct Case {
        const char* name;
        std::int64_t n, start;
        Shape shape;
        // Ranges are half open: 10..<13 covers positions 10, 11 and 12.
        std::vector<DeepSeekV41PositionRange> blocks;
        Schedule::Groups expected;
    };
    const std::vector<Case> cases{
        {"one id per pass", 12, 8, Shape::oneIDPerPass, {}, {{8}, {9}, {10}, {11}}},
        {"declared blocks out of order",
         20,
         8,
         Shape::block,
         {{15, 18}, {10, 13}},
         {{8}, {9}, {10, 11, 12}, {13}, {14}, {15, 16, 17}, {18, 19}}},
        {"no declared block: the rest as one group", 12, 8, Shape::block, {}, {{8, 9, 10, 11}}},
        {"a block starting before the start is cut at it", 12, 8, Shape::block, {{6, 10}}, {{8, 9}, {10, 11}}},
        {"a block past the end leaves single ids", 12, 8, Shape::block, {{11, 40}}, {{8}, {9}, {10}, {11}}},
        {"a block beyond the prompt contributes nothing", 12, 8, Shape::block, {{20, 30}}, {{8}, {9}, {10}, {11}}},
        {"a start at the end", 12, 12, Shape::block, {{1, 2}}, {}},
    };
    // With declared blocks 10..<13 and 15..<18 from start 8, the uncovered ids 8, 9, 13 and 14 go
    // alone, while 18 and 19 after the last block form one group. An empty list and a list whose
    // blocks all lie beyond the prompt differ: the first makes one group of the rest, the second
    // leaves single ids.
    for (const Case& c : cases) {
        EXPECT_EQ(Schedule::laterGroups(positions(c.n), c.start, c.shape, c.blocks), c.expected) << c.name;
    }
    // An empty range and a negative start are refused, whereas a range running past the prompt's
    // end is accepted and cut, as the cases above show.
    for (const DeepSeekV41PositionRange bad : {DeepSeekV41PositionRange{5, 5}, DeepSeekV41PositionRange{-1, 3}}) {
        EXPECT_EQ(
            v41scheduletesting::refusal([&] { (void)Schedule::laterGroups(positions(12), 8, Shape::block, {bad}); }),
            "a later turn's block " + std::to_string(bad.lower) + "..<" + std::to_string(bad.upper) +
                " names no prompt positions");
    }
}

TEST(V41PromptSchedule, StartsWithAContinuationOrTheFirstTurn) {
    const Ids prompt = positions(12);
    struct Case {
        const char* name;
        std::int64_t firstTurn;
        std::optional<Ids> consumed;
        // Must equal the first turn's size for a continuation; matching ids alone are not enough,
        // as the last case shows with 6 against 8.
        std::int64_t sessionFirstBlock;
        // Why the caller has no state to offer; it comes back unchanged as the fallback reason.
        std::optional<std::string> unavailable;
        Schedule::Path path;
        // Zero for a continuation, which has nothing to prefill.
        std::int64_t blockSize;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases{
        {"replayed one id per pass", 8, std::nullopt, 0, std::nullopt, Schedule::Replayed{}, 8, std::nullopt},
        {"a first turn of the whole prompt", 12, std::nullopt, 0, std::nullopt, Schedule::FirstTurn{}, 12,
         std::nullopt},
        {"the unavailable reason is kept", 8, std::nullopt, 0, "the file was refused", Schedule::Replayed{}, 8,
         "the file was refused"},
        {"a continuation", 8, positions(10), 8, std::nullopt, Schedule::Continued{10}, 0, std::nullopt},
        {"a departed session prefills", 8, Ids{0, 1, 7}, 8, std::nullopt, Schedule::Replayed{}, 8,
         "the prompt departs from the session state's tokens at position 2 (2 against 7)"},
        {"another first block prefills although the ids match", 8, positions(10), 6, std::nullopt, Schedule::Replayed{},
         8, "the session state was opened with a 6-id first block and this conversation's first turn is 8 ids"},
    };
    for (const Case& c : cases) {
        const Schedule s = Schedule::make(prompt, c.firstTurn, c.consumed, c.sessionFirstBlock, c.unavailable,
                                          Shape::oneIDPerPass, {});
        EXPECT_EQ(s.path, c.path) << c.name;
        EXPECT_EQ(static_cast<std::int64_t>(s.block.size()), c.blockSize) << c.name;
        EXPECT_EQ(s.fallbackReason, c.reason) << c.name;
        // Reused positions count too: a continuation at 10 with 2 ids left still totals 12.
        EXPECT_EQ(s.totalPositions(), 12) << c.name;
        Ids fed = s.block;
        for (const Ids& group : s.groups) fed.insert(fed.end(), group.begin(), group.end());
        // The block and groups joined in order must be the end of the prompt, with no id skipped,
        // repeated or moved. For the continuation that is just ids 10 and 11; for the others it is
        // the whole prompt.
        EXPECT_EQ(Ids(prompt.end() - static_cast<std::ptrdiff_t>(fed.size()), prompt.end()), fed) << c.name;
    }
    // A first turn of 1 id would not fit an empty prompt either, so the message also shows that
    // the empty prompt is checked first.
    EXPECT_EQ(v41scheduletesting::refusal(
                  [] { (void)Schedule::make({}, 1, std::nullopt, 0, std::nullopt, Shape::block, {}); }),
              "a turn needs at least one prompt token");
    // The values just outside the accepted range of 1 to 12.
    for (const std::int64_t first : {0, 13}) {
        EXPECT_EQ(v41scheduletesting::refusal(
                      [&] { (void)Schedule::make(prompt, first, std::nullopt, 0, std::nullopt, Shape::block, {}); }),
                  "a first turn of " + std::to_string(first) + " ids cannot open a 12-id conversation");
    }
    // The block is refused even though it lies before the first turn's end at 8, where it could
    // not have formed a group.
    EXPECT_EQ(v41scheduletesting::refusal([&] {
                  (void)Schedule::make(prompt, 8, std::nullopt, 0, std::nullopt, Shape::block, {{3, 3}});
              }),
              "a later turn's block 3..<3 names no prompt positions");
}

TEST(V41PromptSchedule, DerivedCounts) {
    Schedule s;
    s.path = Schedule::Replayed{};
    s.block = positions(10);
    s.groups = {{10}, {11}, {12, 13, 14, 15, 16}};
    // Ten ids in passes of 4 take 3, the two single ids take one each, and the group of five takes
    // 2, so 7 in all.
    EXPECT_EQ(s.passCount(4), 3 + 1 + 1 + 2);
    // A pass size of zero counts as one, which avoids a division by zero.
    EXPECT_EQ(s.passCount(0), s.passCount(1));
    EXPECT_EQ(s.passCount(1), 17);
    EXPECT_EQ(s.leadingPositions(), 10);
    EXPECT_EQ(s.totalPositions(), 17);
    s.path = Schedule::Continued{10};
    s.block.clear();
    // The block is empty now, so the 10 comes from the positions that the continuation reuses.
    EXPECT_EQ(s.leadingPositions(), 10);
    // Reused positions cost no pass; only the three groups count.
    EXPECT_EQ(s.passCount(4), 1 + 1 + 2);
    s.groups = {{10}, {11}};
    EXPECT_EQ(s.passCount(4), 2);
    EXPECT_EQ(s.totalPositions(), 12);

    // The largest declared block has 3 ids and the tail 18, 19 only 2.
    EXPECT_EQ(Schedule::largestPlannedLaterBlock(20, 8, Shape::block, {{15, 18}, {10, 13}}), 3);
    EXPECT_EQ(Schedule::largestPlannedLaterBlock(20, 8, Shape::block, {{15, 19}}), 4);
    // Unlike laterGroups, this query does not throw on a bad block; it answers as if none were
    // declared, 20 - 8 = 12.
    EXPECT_EQ(Schedule::largestPlannedLaterBlock(20, 8, Shape::block, {{5, 5}}), 12) << "invalid blocks: one group";
    EXPECT_EQ(Schedule::largestPlannedLaterBlock(20, 8, Shape::oneIDPerPass, {}), 0);
    EXPECT_EQ(Schedule::largestPlannedLaterBlock(20, 20, Shape::block, {}), 0);
    // One remaining id is fed as a single decode pass and not as a block, so the answer is 0 and
    // not 1.
    EXPECT_EQ(Schedule::largestPlannedLaterBlock(20, 19, Shape::block, {}), 0);
}

TEST(V41LaterTurnShape, RawTextsAndJSON) {
    EXPECT_EQ(rawValue(Shape::oneIDPerPass), "one-id");
    EXPECT_EQ(rawValue(Shape::block), "block");
    // Going through the list of all shapes means that a shape added to it is tested here without
    // further change.
    for (const Shape shape : allDeepSeekV41LaterTurnShapes) {
        EXPECT_EQ(laterTurnShapeFromRawValue(rawValue(shape)), shape);
        EXPECT_EQ(nlohmann::json(shape).get<Shape>(), shape);
    }
    // Raw texts must match exactly, including case. An unknown text gives no value here, while the
    // JSON reader below throws for an unknown text and for a number.
    EXPECT_EQ(laterTurnShapeFromRawValue("one-id-per-pass"), std::nullopt);
    EXPECT_EQ(laterTurnShapeFromRawValue("Block"), std::nullopt);
    EXPECT_THROW((void)nlohmann::json("blocks").get<Shape>(), nlohmann::json::exception);
    EXPECT_THROW((void)nlohmann::json(1).get<Shape>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace corvane
