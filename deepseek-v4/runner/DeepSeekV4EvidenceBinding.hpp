// What the unit-bundle evidence binding holds a DeepSeek V4 artifact to: the V4 Flash model, its
// layout, no further runtime file and no release list. The runner checks it before a run starts and
// the workload again when it admits the artifact.
#pragma once

#include "runners/admission/UnitBundleEvidenceBinding.hpp"

namespace corvane {

// V4's model, names and layout; no release list.
UnitBundleEvidenceRules deepSeekV4EvidenceRules();

}  // namespace corvane
