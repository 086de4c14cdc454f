/*
 * Converts projections to text and back; parsing compares with text() itself, so matching is exact
 * and a new enumerator needs both a case here and a place in allExpertProjections.
 */
#include "model-weights/ExpertProjection.hpp"

namespace corvane {

std::string_view text(ExpertProjection projection) {
    switch (projection) {
        case ExpertProjection::w1:
            return "w1";
        case ExpertProjection::w2:
            return "w2";
        case ExpertProjection::w3:
            return "w3";
    }
    return "w1";
}

std::optional<ExpertProjection> expertProjectionFromText(std::string_view value) {
    for (ExpertProjection projection : allExpertProjections) {
        if (text(projection) == value) return projection;
    }
    return std::nullopt;
}

}  // namespace corvane
