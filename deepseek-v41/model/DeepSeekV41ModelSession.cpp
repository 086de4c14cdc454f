#include "deepseek-v41/model/DeepSeekV41ModelSession.hpp"

namespace corvane::DeepSeekV41ModelSession {

DeepSeekV41SessionSnapshot snapshot(const DeepSeekV41GenerationState& state) {
    DeepSeekV41SessionSnapshot view;
    view.caches = state.caches;
    view.shared = state.shared.get();
    view.consumedTokenIDs = state.consumedTokenIDs;
    view.nextPosition = state.nextPosition;
    view.positionLimit = state.positionLimit;
    view.firstBlockTokenCount = state.firstBlockTokenCount;
    view.prefillPassTokenCount = state.prefillPassTokenCount;
    view.laterBlocks = state.laterBlockSpans;
    view.engramIndices = state.engramIndices.get();
    view.usable = state.usable;
    return view;
}

DeepSeekV41SessionModel sessionModel(const DeepSeekV41Model& model) {
    DeepSeekV41SessionModel out;
    out.config = &model.config();
    out.geometries = model.geometries();
    out.positionCount = model.positionCount();
    out.makeEngramIndices = model.makeEngramIndices();
    return out;
}

}  // namespace corvane::DeepSeekV41ModelSession
