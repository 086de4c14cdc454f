// Which Highway targets tensor/ kernels are compiled for: the portable fallback
// plus AVX2 and AVX-512 on x86 (SSSE3/SSE4 variants would only add compile time).
// Include before any Highway header.
#pragma once

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif
