/*
 * Asks the processor for its instruction sets on the first call of x86Features and gives every
 * later caller a reference to that same constant answer.
 */
#include "storage/hashing/X86Features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace corvane {

namespace {

X86Features readFeatures() noexcept {
    X86Features out;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return out;
    out.ssse3 = (ecx & (1u << 9)) != 0;
    out.sse41 = (ecx & (1u << 19)) != 0;
    const bool osSavesExtendedState = (ecx & (1u << 27)) != 0;
    const bool avx = (ecx & (1u << 28)) != 0;
    bool osSavesYmm = false;
    // xgetbv faults unless the operating system has turned on extended state saving, so that bit
    // is tested before the instruction runs.
    if (osSavesExtendedState && avx) {
        unsigned low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        osSavesYmm = (low & 0x6u) == 0x6u;  // SSE and AVX register state
    }
    // Without leaf 7 the two flags already set from leaf 1 are kept and the rest stay false.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return out;
    out.avx2 = osSavesYmm && (ebx & (1u << 5)) != 0;
    out.bmi1 = (ebx & (1u << 3)) != 0;
    out.bmi2 = (ebx & (1u << 8)) != 0;
    out.sha = (ebx & (1u << 29)) != 0;
#endif
    return out;
}

}  // namespace

const X86Features& x86Features() noexcept {
    static const X86Features features = readFeatures();
    return features;
}

}  // namespace corvane
