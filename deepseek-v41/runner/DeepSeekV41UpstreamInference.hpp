// The upstream V4.1 reference whose inference arithmetic this build's model follows, as the runner
// names it: the constants live beside the session-state files that carry them.
#pragma once

#include "deepseek-v41/session/DeepSeekV41UpstreamInference.hpp"
