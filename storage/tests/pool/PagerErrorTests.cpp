/*
 * Fixes the text and the equality of each PagerError case listed here, and the names of the slot
 * states in both directions. The pool tests compare the same texts and state names, so a change of
 * format affects them too.
 */
#include "storage/pool/PagerError.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(PagerErrorTest, DescriptionsOfEveryCase) {
    // Identities print as the two numbers joined by a hash sign, here 7#3.
    const RegionIdentity id{7, 3};
    struct Case {
        PagerError::Case value;
        const char* text;
    } cases[] = {
        {PagerError::IllegalTransition{3, SlotState::cached, "released"},
         "slot 3: illegal transition cached -> released"},
        {PagerError::RefcountUnderflow{2, SlotState::leased}, "slot 2: release with refcount already 0 (state leased)"},
        {PagerError::Cancelled{"run stopped"}, "pager cancelled: run stopped"},
        {PagerError::TimedOut{"BufferPool.acquire", 2.0}, "BufferPool.acquire timed out after 2.000 s"},
        {PagerError::TimedOut{"BufferPool.acquire", 0.0504999}, "BufferPool.acquire timed out after 0.050 s"},
        {PagerError::Configuration{"slotCount must be positive"},
         "pager configuration rejected: slotCount must be positive"},
        {PagerError::RegionTooLarge{id, 65537, 65536}, "region 7#3 is 65537 bytes, slot size is 65536"},
        {PagerError::InvalidRegion{id, 4096, 10, 4100, "end offset 4106 is beyond end of source"},
         "region 7#3 at 4096 +10 is invalid for a 4100-byte source: end offset 4106 is beyond end of source"},
        {PagerError::RegionNotScheduled{id}, "region 7#3 was never scheduled for reading"},
        {PagerError::ReadFailed{id, "boom"}, "read of region 7#3 failed: boom"},
        {PagerError::Interrupted{}, "slot wait interrupted"},
    };
    // Seconds are printed with three decimals, so 0.0504999 becomes 0.050. The invalid region ends
    // at 4096 + 10 = 4106, past its 4100-byte source.
    for (const auto& c : cases) {
        const PagerError error(c.value);
        EXPECT_EQ(std::string(error.what()), c.text);
        EXPECT_EQ(error, PagerError(c.value));
    }
    // Equality looks at both the case and its content: first the same case with different texts,
    // then the same text in different cases.
    EXPECT_NE(PagerError(PagerError::Cancelled{"a"}), PagerError(PagerError::Cancelled{"b"}));
    EXPECT_NE(PagerError(PagerError::Cancelled{"a"}), PagerError(PagerError::Configuration{"a"}));
}

TEST(SlotStateTest, TextsRoundTripAndUnknownTextIsRefused) {
    // The order must match allSlotStates, whose size bounds the loop, so a new state needs its
    // text added here at the same position.
    const char* texts[] = {"free", "filling", "ready", "leased", "cached"};
    for (std::size_t i = 0; i < allSlotStates.size(); ++i) {
        EXPECT_EQ(slotStateText(allSlotStates[i]), texts[i]);
        EXPECT_EQ(slotStateFromText(texts[i]), allSlotStates[i]);
    }
    // Matching is case-sensitive, and unknown text gives nullopt instead of an exception.
    EXPECT_EQ(slotStateFromText("Free"), std::nullopt);
    EXPECT_EQ(slotStateFromText(""), std::nullopt);
}

}  // namespace
}  // namespace corvane
