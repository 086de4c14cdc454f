// The model identity values (ModelID, ModelArchitecture, ArtifactLayout, HuggingFaceRepoRef,
// ModelSource, RunnerAvailability) live in one header; this name keeps older includes working.
#pragma once

#include "catalog/identity/ModelIdentity.hpp"
