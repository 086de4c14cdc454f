// What the read-ahead section shows for a stored depth: whether the Auto/Off picker is offered and
// which side is chosen, the help tip, and whether the card that asks for a supported mode appears.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "conversations/plans/BudgetPlan.hpp"

namespace corvane {

enum class ReadAheadMode { automatic, off };

struct ReadAheadState {
    bool pickerPresent = true;
    ReadAheadMode selection = ReadAheadMode::automatic;
    QString helpText;
    // The card asking for Auto or Off, with the depth it names.
    std::optional<QString> cardMessage;
    bool operator==(const ReadAheadState&) const = default;
};

// `stored` is the host's depth: absent for Auto, 0 for Off. A depth other than none, 0 and 1 gets
// the card whether or not the plan refuses it, so the tip's "Choose Auto or Off" always has a way.
ReadAheadState readAheadState(std::optional<std::int64_t> stored, const BudgetPlan& plan);

// The depth a choice writes: absent for Auto, 0 for Off.
std::optional<std::int64_t> readAheadDepth(ReadAheadMode mode);

}  // namespace corvane
