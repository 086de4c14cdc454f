// The cap on a model's configuration files ("config.json", "inference/config.json" and the like)
// read whole into memory: a real one is a few kilobytes, so 16 MiB leaves ample room and still
// refuses a device, a runaway file or a hostile one before it can exhaust memory.
#pragma once

#include "platform/files/WholeFile.hpp"

namespace corvane {

inline constexpr FileReadCap configurationFileCap{"configuration file", 16ull << 20};

}  // namespace corvane
