// The upstream V4.1 reference whose inference arithmetic this build's model follows: the names are
// defined once beside the session format, which writes them; this header keeps the runner's
// includes working.
#pragma once

#include "deepseek-v41/session/DeepSeekV41UpstreamInference.hpp"
