// The symbols built of several shapes (shields, eyes, paired bubbles, layered stacks, circling
// arrows, badged documents and folders) and the stroke helpers that every symbol drawing shares.
#pragma once

#include <QPainterPath>
#include <optional>
#include <string_view>

namespace corvane::cv_symbols {

// Strokes of line-drawn symbols are this fraction of the size wide.
inline constexpr qreal strokeFraction = 0.09;

// The outline of `lines` stroked at the symbol width, round caps and joins.
QPainterPath stroked(const QPainterPath& lines, qreal size);
// The circle most round symbols sit in.
QPainterPath circleOutline(qreal size);
// An exclamation mark (bar and dot) centred on `x`, from `top` to `dot` (fractions of the size).
QPainterPath exclamation(qreal size, qreal x, qreal top, qreal bottom, qreal dot);

// The drawing of a compound symbol, or none when `name` is not one of them.
std::optional<QPainterPath> compoundPath(std::string_view name, qreal size);
// The compound symbols' names.
bool isCompound(std::string_view name);

}  // namespace corvane::cv_symbols
