// The three projections of a routed expert (w1 and w3 on the layer input, w2 on their
// activation), in that order, with their text forms.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace corvane {

enum class ExpertProjection { w1, w2, w3 };

inline constexpr std::array<ExpertProjection, 3> allExpertProjections{ExpertProjection::w1, ExpertProjection::w2,
                                                                      ExpertProjection::w3};

// "w1", "w2" or "w3".
std::string_view text(ExpertProjection projection);

// The projection whose text form is `text`; none for any other text.
std::optional<ExpertProjection> expertProjectionFromText(std::string_view text);

}  // namespace corvane
