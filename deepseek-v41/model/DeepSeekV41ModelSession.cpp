/*
 * Gathers what a session reader needs into one plain value; the configuration travels as a pointer
 * into the model, not as a copy.
 */
#include "deepseek-v41/model/DeepSeekV41ModelSession.hpp"

namespace corvane::DeepSeekV41ModelSession {

DeepSeekV41SessionModel sessionModel(const DeepSeekV41Model& model) {
    DeepSeekV41SessionModel out;
    out.config = &model.config();
    out.geometries = model.geometries();
    out.positionCount = model.positionCount();
    out.makeEngramIndices = model.makeEngramIndices();
    return out;
}

}  // namespace corvane::DeepSeekV41ModelSession
