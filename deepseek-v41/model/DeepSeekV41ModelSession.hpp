// Between a generation state and the session-state file: the view the writer stores (carrying the
// state's usability, so a state left half-advanced by a failed pass is refused at "state") and what
// the reader needs of the model.
#pragma once

#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"

namespace corvane::DeepSeekV41ModelSession {

// A view of `state`; valid while the state lives unchanged.
DeepSeekV41SessionSnapshot snapshot(const DeepSeekV41GenerationState& state);
// The model's configuration (by reference: the model must outlive the result), geometries,
// position count and Engram factory.
DeepSeekV41SessionModel sessionModel(const DeepSeekV41Model& model);

}  // namespace corvane::DeepSeekV41ModelSession
