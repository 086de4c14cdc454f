// Between the model and the session-state file: what the reader needs of the model.
#pragma once

#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"

namespace corvane::DeepSeekV41ModelSession {

// The model's configuration (by reference: the model must outlive the result), geometries,
// position count and Engram factory.
DeepSeekV41SessionModel sessionModel(const DeepSeekV41Model& model);

}  // namespace corvane::DeepSeekV41ModelSession
