// The instruction sets the quantized product's vector kernels are compiled for. Its parts live in
// several units whose per-target functions call each other, so every one of them includes this
// first (before any Highway header) and all are built for the same targets: the library's x86 set
// (HighwayTargets.hpp) and no scalable vectors (SVE, RVV), which cannot live in the fixed-size
// register tiles; NEON covers those machines.
#pragma once

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS \
    (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif
#include "tensor/kernels/HighwayTargets.hpp"
